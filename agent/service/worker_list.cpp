#include "service/worker_list.hpp"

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

void WorkerList::joinAll() {
  // Oldest first, each until it is gone: a detached worker's stack may go
  // back to the system only then.
  for (auto& w : workers_) {
    while (!release(w)) std::this_thread::sleep_for(kWorkerExitPause);
  }
  workers_.clear();
}

}  // namespace korvel
