#include "service/worker_list.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.hpp"

namespace korvel {

void WorkerList::reserve() {
  if (workers_.size() == workers_.capacity()) workers_.reserve(std::max<std::size_t>(16, 2 * workers_.size()));
}

void WorkerList::start(std::unique_ptr<Record> record) {
  // Memory for the list first: once the thread runs, its entry must not
  // fail to be made.
  reserve();
  Record* r = record.get();
  r->list_ = this;
  r->stack_ = stacks_.take();
  running_.fetch_add(1);  // before the thread can end
  const pthread_t thread = detail::spawnRaw(kWorkerStackSize, r->stack_, runWorker, r);
  // A thread on the system's own stack leaves nothing of ours behind.
  const bool detached = r->stack_ == nullptr ? pthread_detach(thread) == 0 : platform::detachWatched(thread);
  workers_.push_back(Worker{thread, std::move(record), detached});
}

void* WorkerList::runWorker(void* arg) noexcept {
  auto* r = static_cast<Record*>(arg);
  r->threadId_.store(platform::currentThreadId(), std::memory_order_relaxed);
  r->run();
  if (r->stack_ != nullptr) releaseDeepStackPages(r->stack_, kWorkerStackSize, platform::releasePages);
  // The last touches of the list: once finished is set, a detached thread
  // on the system's stack counts as gone, and its record may be freed.
  WorkerList* list = r->list_;
  list->bodyEnded();
  r->finished_.store(true, std::memory_order_release);
  return nullptr;
}

bool WorkerList::release(Worker& w) {
  Record& r = *w.record;
  if (!r.finished_.load(std::memory_order_acquire)) return false;
  if (r.stack_ == nullptr) return w.detached || pthread_join(w.thread, nullptr) == 0;
  // After this nothing runs on the stack any more.
  bool gone = w.detached ? platform::threadHasLeft(r.threadId_.load(std::memory_order_relaxed))
                         : platform::joinIfEnded(w.thread);
  if (!gone) return false;
  stacks_.give(r.stack_);
  return true;
}

void WorkerList::reap() {
  // A worker asked after costs a system call, and under many threads some
  // take a while to go: only the oldest few finished ones are asked each
  // time. Each start reaps, so the list still shrinks faster than it grows.
  int asks = kAsksPerReap;
  std::erase_if(workers_, [&](Worker& w) {
    if (asks == 0 || !w.record->finished_.load(std::memory_order_acquire)) return false;
    --asks;
    return release(w);
  });
}

bool WorkerList::allFinished() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const Worker& w) { return w.record->finished_.load(std::memory_order_acquire); });
}

void WorkerList::bodyEnded() noexcept {
  // Sequentially consistent with finishNotice: either the main thread sees
  // no body running, or the last body to end sees the notice wanted.
  if (running_.fetch_sub(1) == 1 && noticeWanted_.load()) {
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(noticeWrite_.get(), &byte, 1);
  }
}

int WorkerList::finishNotice() {
  if (!noticeRead_) {
    if (platform::openPipe(noticeRead_, noticeWrite_) != 0) return -1;
    noticeWanted_.store(true);
    if (running_.load() == 0) {
      const char byte = 1;
      [[maybe_unused]] ssize_t ignored = ::write(noticeWrite_.get(), &byte, 1);
    }
  }
  return noticeRead_.get();
}

void WorkerList::joinAll() {
  // Oldest first, each until it is gone: a detached worker's stack may go
  // back to the system only then.
  for (auto& w : workers_) {
    if (!w.detached && w.record->stack_ != nullptr) {
      // Joinable: the join itself waits for the thread to be gone.
      pthread_join(w.thread, nullptr);
      stacks_.give(w.record->stack_);
      continue;
    }
    while (!release(w)) std::this_thread::sleep_for(kWorkerExitPause);
  }
  workers_.clear();
}

}  // namespace korvel
