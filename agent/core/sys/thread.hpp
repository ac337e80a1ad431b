#pragma once
// Threads with a stack size of our choosing. std::thread cannot set one, and
// the default (8 MiB of address space on Linux, 512 KiB on macOS) is wrong
// both ways for the agent: a worker needs the same 2 MiB everywhere, a
// helper that only moves bytes needs far less.
#include <pthread.h>

#include <cstddef>
#include <memory>

namespace korvel {

// The stack of every worker, whatever the system's default.
inline constexpr std::size_t kWorkerStackSize = std::size_t{2} << 20;

// Creates a joinable thread with the given stack size running body; the
// caller joins or detaches it. stack, when given, is the lowest address of
// stackSize bytes the caller owns and keeps until the thread is joined;
// otherwise the system supplies the stack. A thread the system refuses ends
// the process with "failed to spawn thread", as running out of memory does.
template <class Body>
pthread_t spawnThread(std::size_t stackSize, Body body, void* stack = nullptr);

namespace detail {
pthread_t spawnRaw(std::size_t stackSize, void* stack, void* (*entry)(void*), void* arg);
}  // namespace detail

template <class Body>
pthread_t spawnThread(std::size_t stackSize, Body body, void* stack) {
  auto owned = std::make_unique<Body>(std::move(body));
  auto entry = [](void* arg) -> void* {
    std::unique_ptr<Body> run(static_cast<Body*>(arg));
    (*run)();
    return nullptr;
  };
  pthread_t thread = detail::spawnRaw(stackSize, stack, entry, owned.get());
  owned.release();  // the thread owns the body now
  return thread;
}

}  // namespace korvel
