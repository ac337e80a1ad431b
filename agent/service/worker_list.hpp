#pragma once
// The main thread's record of the worker threads it started. Only the main
// thread touches it. Each worker runs one body on a thread of its own with
// the worker stack; finished threads are reaped lazily at the next start,
// and their stacks are kept for the next workers. Where the system can tell
// that a detached thread has gone, workers are not joined: a worker whose
// body has ended stays listed, stack and all, until it has. Once the main
// thread waits for the last of them, the last to end wakes it (finishNotice).
//
// What the list keeps of a worker is one Record, allocated and freed by the
// main thread: the worker's thread only runs it. A request's record holds
// all of its bookkeeping (service/request_record.hpp), so a request costs
// the main thread one allocation, which it frees itself once the worker
// has gone, and the allocator's caches of the main thread stay warm.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <concepts>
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
  // One worker's body and what its thread tells the main thread.
  class Record {
   public:
    Record() = default;
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    virtual ~Record() = default;
    // The body, on the worker's thread. Whatever it holds that others wait
    // for (a large block, a request's value) is released before it returns;
    // the record itself goes later, on the main thread.
    virtual void run() noexcept = 0;

   private:
    friend class WorkerList;
    WorkerList* list_ = nullptr;
    void* stack_ = nullptr;               // from stacks_, or nullptr: the system's own
    std::atomic<long> threadId_{0};       // platform::currentThreadId, before the body
    std::atomic<bool> finished_{false};
  };

  WorkerList() = default;
  WorkerList(const WorkerList&) = delete;
  WorkerList& operator=(const WorkerList&) = delete;
  ~WorkerList() { joinAll(); }

  // Runs record's body on a new worker; a thread that cannot be created
  // ends the process with "failed to spawn thread". Throws std::bad_alloc,
  // with no worker started and record given back, when there is no memory
  // for its entry.
  void start(std::unique_ptr<Record> record);
  // Makes room for one more worker's entry, so that the next start cannot
  // fail for want of it. Throws std::bad_alloc.
  void reserve();
  // The same for a callable body, in a record of its own.
  template <class Body>
    requires std::invocable<Body&>
  void start(Body body);
  // Collects the workers whose threads have ended and keeps their stacks.
  // One whose body has ended but whose thread is still on its way out stays
  // listed until a later reaping, so the main thread never waits for it.
  void reap();
  // True when every worker's thread has ended or is about to.
  bool allFinished() const;
  // A descriptor that turns readable once no worker's body runs any more:
  // the worker that ends last writes to it (at once when none runs), moments
  // before allFinished turns true. It stays readable; -1 where the system
  // gave no pipe for it, and the caller then looks at allFinished from time
  // to time. Called once no more workers start (the end of the message
  // loop); the descriptor lives as long as the list.
  int finishNotice();
  // Waits for every worker, oldest first.
  void joinAll();

 private:
  template <class Body>
  class BodyRecord final : public Record {
   public:
    explicit BodyRecord(Body body) : body_(std::move(body)) {}
    void run() noexcept override {
      Body owned = std::move(body_);
      owned();
    }

   private:
    Body body_;
  };

  struct Worker {
    pthread_t thread;
    std::unique_ptr<Record> record;
    bool detached;  // not joined: gone once platform::threadHasLeft says so
  };
  static void* runWorker(void* record) noexcept;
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
  requires std::invocable<Body&>
void WorkerList::start(Body body) {
  start(std::unique_ptr<Record>(std::make_unique<BodyRecord<Body>>(std::move(body))));
}

}  // namespace korvel
