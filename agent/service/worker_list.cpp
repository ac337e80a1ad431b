#include "service/worker_list.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.hpp"

namespace korvel {

bool WorkerList::release(Worker& w) {
  if (!w.shared->finished.load(std::memory_order_acquire)) return false;
  if (w.stack == nullptr) return w.detached || pthread_join(w.thread, nullptr) == 0;
  // After this nothing runs on the stack any more.
  bool gone = w.detached ? platform::threadHasLeft(w.shared->threadId.load(std::memory_order_relaxed))
                         : platform::joinIfEnded(w.thread);
  if (!gone) return false;
  stacks_.give(w.stack);
  return true;
}

void WorkerList::reap() {
  // A worker asked after costs a system call, and under many threads some
  // take a while to go: only the oldest few finished ones are asked each
  // time. Each start reaps, so the list still shrinks faster than it grows.
  int asks = kAsksPerReap;
  std::erase_if(workers_, [&](Worker& w) {
    if (asks == 0 || !w.shared->finished.load(std::memory_order_acquire)) return false;
    --asks;
    return release(w);
  });
}

bool WorkerList::allFinished() const {
  return std::all_of(workers_.begin(), workers_.end(),
                     [](const Worker& w) { return w.shared->finished.load(std::memory_order_acquire); });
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
    while (!release(w)) std::this_thread::sleep_for(kWorkerExitPause);
  }
  workers_.clear();
}

}  // namespace korvel
