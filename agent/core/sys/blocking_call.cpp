#include "core/sys/blocking_call.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace korvel::blocking {
namespace {

std::atomic<bool> stopRequested{false};

// The threads inside a call. A thread leaves the list under the lock, so a
// pthread_t read under it names a live thread.
std::mutex& insideLock() {
  static std::mutex lock;
  return lock;
}
std::vector<pthread_t>& insideThreads() {
  static std::vector<pthread_t> threads;
  return threads;
}

void onWake(int) {}

sigset_t wakeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kWakeSignal);
  return set;
}

}  // namespace

void prepareProcess() {
  struct sigaction action {};
  action.sa_handler = onWake;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the call must return
  ::sigaction(kWakeSignal, &action, nullptr);
  sigset_t set = wakeSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void beginStop() { stopRequested.store(true, std::memory_order_seq_cst); }

bool stopping() { return stopRequested.load(std::memory_order_seq_cst); }

void wakeWaitingCalls() {
  std::lock_guard<std::mutex> guard(insideLock());
  for (pthread_t thread : insideThreads()) pthread_kill(thread, kWakeSignal);
}

namespace detail {

Inside::Inside() {
  {
    std::lock_guard<std::mutex> guard(insideLock());
    insideThreads().push_back(pthread_self());
  }
  sigset_t set = wakeSet();
  pthread_sigmask(SIG_UNBLOCK, &set, &saved_);
}

Inside::~Inside() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  std::lock_guard<std::mutex> guard(insideLock());
  auto& threads = insideThreads();
  auto self = std::find_if(threads.begin(), threads.end(), [](pthread_t t) { return pthread_equal(t, pthread_self()); });
  if (self != threads.end()) threads.erase(self);
}

}  // namespace detail
}  // namespace korvel::blocking
