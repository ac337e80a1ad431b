#pragma once
// The main thread's record of the worker threads it started. Only the main
// thread touches it. Each worker runs one body on a thread of its own with
// the worker stack; finished threads are reaped lazily at the next start.
// The stacks are kept between workers: a finished worker is joined, not
// detached, and its stack serves a later one.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <vector>

#include "core/thread.hpp"
#include "core/thread_stacks.hpp"

namespace korvel {

class WorkerList {
 public:
  WorkerList() = default;
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;
  ~WorkerList() { joinAll(); }

  // Runs body on a new worker; a thread that cannot be created ends the
  // process with "failed to spawn thread".
  template <class Body>
  void start(Body body);
  // Joins and forgets the workers whose threads have ended; their stacks go
  // back to the cache.
  void reap();
  // True when every worker's thread has ended or is about to.
  bool allFinished() const;
  // Waits for every worker, oldest first.
  void joinAll();

 private:
  // Enough stacks for every request in flight and the finished workers not
  // yet reaped; a burst beyond that maps and unmaps as before.
  static constexpr std::size_t kCachedStacks = 160;

  struct Worker {
    pthread_t thread;
    // Set by the worker as its last step; the worker runs until joined.
    std::unique_ptr<std::atomic<bool>> finished;
    ThreadStack stack;
  };
  // Declared first so that it outlives the stacks the workers hold.
  StackCache stacks_{kWorkerStackSize, kCachedStacks};
  std::vector<Worker> workers_;
};

template <class Body>
void WorkerList::start(Body body) {
  ThreadStack stack = stacks_.take();
  if (!stack) detail::threadSpawnFailed(errno);
  auto finished = std::make_unique<std::atomic<bool>>(false);
  pthread_t thread = spawnThreadOn(stack, [body = std::move(body), finished = finished.get(), base = stack.base(),
                                           size = stack.size()]() mutable {
    {
      Body owned = std::move(body);
      owned();
    }  // what the body holds is released before the thread counts as finished
    releaseDeepStackPages(base, size);
    finished->store(true, std::memory_order_release);
  });
  workers_.push_back(Worker{thread, std::move(finished), std::move(stack)});
}

}  // namespace korvel
