#pragma once
// The main thread's record of the worker threads it started. Only the main
// thread touches it. Each worker runs one body on a thread of its own with
// the worker stack; finished threads are reaped lazily at the next start,
// and their stacks are kept for the next workers. Where the system can tell
// that a detached thread has gone, workers are not joined: a worker whose
// body has ended stays listed, stack and all, until it has. Once the main
// thread waits for the last of them, the last to end wakes it (finishNotice).
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "core/memory/stack_pool.hpp"
#include "core/sys/limits.hpp"
#include "core/sys/thread.hpp"
#include "core/sys/unique_fd.hpp"
#include "platform/platform.hpp"

namespace korvel {

class WorkerList {
 public:
  WorkerList() = default;
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;
  ~WorkerList() { joinAll(); }

  // Runs body on a new worker; a thread that cannot be created ends the
  // process with "failed to spawn thread". Throws std::bad_alloc, with no
  // worker started, when there is no memory for its record.
  template <class Body>
  void start(Body body);
  // Collects the workers whose threads have ended and keeps their stacks.
  // One whose body has ended but whose thread is still on its way out stays
  // listed until a later reaping, so the main thread never waits for it.
  void reap();
  // True when every worker's thread has ended or is about to.
  bool allFinished() const;
  // A descriptor that turns readable once no worker's body runs any more:
  // the worker that ends last writes to it (at once when none runs), moments
  // before allFinished turns true. It stays readable; -1 where the system gave no pipe for it, and the caller
  // then looks at allFinished from time to time. Called once no more
  // workers start (the end of the message loop); the descriptor lives as
  // long as the list.
  int finishNotice();
  // Waits for every worker, oldest first.
  void joinAll();

 private:
  // What the worker's thread tells the main thread.
  struct Shared {
    std::atomic<long> threadId{0};  // platform::currentThreadId, before the body
    std::atomic<bool> finished{false};
  };
  struct Worker {
    pthread_t thread;
    std::shared_ptr<Shared> shared;
    void* stack;    // from stacks_, or nullptr: the system's own
    bool detached;  // not joined: gone once platform::threadHasLeft says so
  };
  // Gives the worker's stack back once its thread is gone; false while it
  // may still run. A joinable worker is joined once its body has ended.
  bool release(Worker& w);
  // Called by each worker's thread as its body has ended.
  void bodyEnded() noexcept;
  static constexpr int kAsksPerReap = 4;
  StackPool stacks_{kWorkerStackSize, kMaxRequestsInFlight};  // before workers_: outlives their threads
  std::vector<Worker> workers_;
  std::atomic<std::size_t> running_{0};  // bodies started and not yet ended
  std::atomic<bool> noticeWanted_{false};
  UniqueFd noticeRead_, noticeWrite_;
};

template <class Body>
void WorkerList::start(Body body) {
  // Memory for the list first: once the thread runs, its entry must not
  // fail to be made.
  if (workers_.size() == workers_.capacity()) workers_.reserve(std::max<std::size_t>(16, 2 * workers_.size()));
  auto shared = std::make_shared<Shared>();
  void* stack = stacks_.take();
  pthread_t thread;
  running_.fetch_add(1);  // before the thread can end
  try {
    thread = spawnThread(kWorkerStackSize, [this, body = std::move(body), shared, stack]() mutable {
      shared->threadId.store(platform::currentThreadId(), std::memory_order_relaxed);
      {
        Body owned = std::move(body);
        owned();
      }  // what the body holds is released before the thread counts as finished
      if (stack != nullptr) releaseDeepStackPages(stack, kWorkerStackSize, platform::releasePages);
      // The last touch of the list: once finished is set, a detached
      // thread on the system's stack counts as gone.
      bodyEnded();
      shared->finished.store(true, std::memory_order_release);
    }, stack);
  } catch (...) {
    // No memory for the body's copy: no thread was started.
    running_.fetch_sub(1);
    if (stack != nullptr) stacks_.give(stack);
    throw;
  }

  // A thread on the system's own stack leaves nothing of ours behind.
  bool detached = stack == nullptr ? pthread_detach(thread) == 0 : platform::detachWatched(thread);
  workers_.push_back(Worker{thread, std::move(shared), stack, detached});
}

}  // namespace korvel
