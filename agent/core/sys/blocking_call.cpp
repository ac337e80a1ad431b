#include "core/sys/blocking_call.hpp"

#include <algorithm>
#include <memory>

namespace korvel::blocking {
namespace {

void onWake(int) {}

sigset_t wakeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kWakeSignal);
  return set;
}

// Never destroyed: a thread may still leave a call while static objects are
// torn down.
BlockingCalls& unowned() {
  static BlockingCalls& registry = *std::make_unique<BlockingCalls>().release();
  return registry;
}

std::atomic<BlockingCalls*> installed{nullptr};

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

void BlockingCalls::wakeWaitingCalls() {
  std::lock_guard<std::mutex> guard(lock_);
  for (pthread_t thread : threads_) pthread_kill(thread, kWakeSignal);
}

void BlockingCalls::enter() {
  std::lock_guard<std::mutex> guard(lock_);
  threads_.push_back(pthread_self());
}

void BlockingCalls::leave() noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  auto self = std::find_if(threads_.begin(), threads_.end(), [](pthread_t t) { return pthread_equal(t, pthread_self()); });
  if (self != threads_.end()) threads_.erase(self);
}

BlockingCalls::Installed::Installed(BlockingCalls& registry) noexcept : InstallGuard(installed, registry) {}

BlockingCalls& current() noexcept {
  BlockingCalls* registry = installed.load();
  return registry != nullptr ? *registry : unowned();
}

namespace detail {

Inside::Inside(BlockingCalls& registry) : registry_(registry) {
  registry_.enter();
  sigset_t set = wakeSet();
  pthread_sigmask(SIG_UNBLOCK, &set, &saved_);
}

Inside::~Inside() {
  pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  registry_.leave();
}

}  // namespace detail
}  // namespace korvel::blocking
