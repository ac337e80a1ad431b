#pragma once
// The main thread's record of the worker threads it started. Only the main
// thread touches it. Each worker runs one body on a thread of its own with
// the worker stack; finished threads are reaped lazily at the next start,
// and their stacks are kept for the next workers.
#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "core/limits.hpp"
#include "core/stack_pool.hpp"
#include "core/thread.hpp"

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
  // Collects the workers whose threads have ended and keeps their stacks.
  // One whose body has ended but whose thread is still on its way out stays
  // listed until a later reaping, so the main thread never waits for it.
  void reap();
  // True when every worker's thread has ended or is about to.
  bool allFinished() const;
  // Waits for every worker, oldest first.
  void joinAll();

 private:
  struct Worker {
    pthread_t thread;
    std::shared_ptr<std::atomic<bool>> finished;
    void* stack;  // from stacks_, or nullptr: the system's own
  };
  StackPool stacks_{kWorkerStackSize, kMaxRequestsInFlight};  // before workers_: outlives their threads
  std::vector<Worker> workers_;
};

template <class Body>
void WorkerList::start(Body body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  void* stack = stacks_.take();
  pthread_t thread = spawnThread(kWorkerStackSize, [body = std::move(body), finished, stack]() mutable {
    {
      Body owned = std::move(body);
      owned();
    }  // what the body holds is released before the thread counts as finished
    if (stack != nullptr) releaseDeepStackPages(stack, kWorkerStackSize);
    finished->store(true, std::memory_order_release);
  }, stack);
  workers_.push_back(Worker{thread, std::move(finished), stack});
}

}  // namespace korvel
