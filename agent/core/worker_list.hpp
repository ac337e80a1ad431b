#pragma once
// The main thread's record of the worker threads it started. Only the main
// thread touches it. Each worker runs one request on a thread of its own with
// a 2 MiB stack; finished threads are reaped lazily at the next request.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/request_state.hpp"
#include "core/thread_stacks.hpp"

namespace korvel {

class WorkerList {
 public:
  static constexpr std::size_t kStackSize = 2 * 1024 * 1024;
  // Enough stacks for every request in flight and the finished workers not
  // yet reaped; a burst beyond that maps and unmaps as before.
  static constexpr std::size_t kCachedStacks = 160;

  WorkerList() = default;
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;
  ~WorkerList() { joinAll(); }

  // Starts a worker for ctx; a thread that cannot be created ends the
  // process with "failed to spawn thread".
  void start(RequestContext ctx);
  // Joins and forgets the workers whose threads have ended; their stacks go
  // back to the cache.
  void reap();
  // True when every worker's thread has ended or is about to.
  bool allFinished() const;
  // Waits for every worker, oldest first.
  void joinAll();

 private:
  struct Worker {
    pthread_t thread;
    // Set by the worker as its last step; the worker runs until joined.
    std::unique_ptr<std::atomic<bool>> finished;
    ThreadStack stack;
  };
  // Declared first so that it outlives the stacks the workers hold.
  StackCache stacks_{kStackSize, kCachedStacks};
  std::vector<Worker> workers_;
};

// Creates a joinable thread with the given stack size running body; aborts
// with "failed to spawn thread" when the system refuses. Shared by the
// workers and the git runner's helper threads.
template <class Body>
pthread_t spawnThread(std::size_t stackSize, Body body);

namespace detail {
pthread_t spawnRaw(std::size_t stackSize, void* (*entry)(void*), void* arg);
[[noreturn]] void threadSpawnFailed(int error);
}  // namespace detail

template <class Body>
pthread_t spawnThread(std::size_t stackSize, Body body) {
  auto owned = std::make_unique<Body>(std::move(body));
  auto entry = [](void* arg) -> void* {
    std::unique_ptr<Body> run(static_cast<Body*>(arg));
    (*run)();
    return nullptr;
  };
  pthread_t thread = detail::spawnRaw(stackSize, entry, owned.get());
  owned.release();  // the thread owns the body now
  return thread;
}

}  // namespace korvel
