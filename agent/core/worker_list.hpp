#pragma once
// The main thread's record of the worker threads it started. Only the main
// thread touches it. Each worker runs one request on a thread of its own with
// a 2 MiB stack; finished threads are reaped lazily at the next request, and
// their stacks are kept for the next workers.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/request_state.hpp"

namespace korvel {

// Thread stacks of one size, each with a guard page below it, kept for
// reuse. Some C libraries (musl) map a fresh stack for every thread and
// unmap it when the thread ends; at one thread per request, each unmap is a
// TLB shootdown on every core that runs a worker, which cost the static
// build more than half of its throughput on small requests.
class StackPool {
 public:
  explicit StackPool(std::size_t size) : size_(size) {}
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool();

  std::size_t size() const { return size_; }
  // A stack of size() bytes (its lowest address), or nullptr when the
  // system refuses the mapping.
  void* take();
  // Returns a stack no thread runs on any more.
  void give(void* stack);

 private:
  static constexpr std::size_t kKept = 128;  // the most workers in flight
  std::size_t size_;
  std::vector<void*> free_;
};

class WorkerList {
 public:
  static constexpr std::size_t kStackSize = 2 * 1024 * 1024;

  WorkerList() = default;
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;
  ~WorkerList() { joinAll(); }

  // Starts a worker for ctx; a thread that cannot be created ends the
  // process with "failed to spawn thread".
  void start(RequestContext ctx);
  // Collects the workers whose requests have ended and keeps their stacks.
  void reap();
  // Waits for every worker, oldest first.
  void joinAll();

 private:
  struct Worker {
    pthread_t thread;
    std::shared_ptr<std::atomic<bool>> finished;
    void* stack;  // from stacks_, or nullptr: the system's own
  };
  StackPool stacks_{kStackSize};  // before workers_: outlives their threads
  std::vector<Worker> workers_;
};

// Creates a joinable thread with the given stack size running body; aborts
// with "failed to spawn thread" when the system refuses. Shared by the
// workers and the git runner's helper threads.
template <class Body>
pthread_t spawnThread(std::size_t stackSize, Body body, void* stack = nullptr);

namespace detail {
// stack: the lowest address of stackSize bytes the thread runs on, or
// nullptr for a stack of the system's.
pthread_t spawnRaw(std::size_t stackSize, void* stack, void* (*entry)(void*), void* arg);
[[noreturn]] void threadSpawnFailed(int error);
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
