#pragma once
// System calls that may wait without end: an open of a FIFO nobody opens
// from the other side, a read from a FIFO or device nobody writes to, a write
// into a FIFO nobody drains. They must not keep the agent alive once its
// input has ended, so the worker makes them through blocking::call, and the
// main thread, while it waits for the workers, sends kWakeSignal every
// kWakeInterval to each thread inside such a call. The handler does nothing
// and is installed without SA_RESTART, so a waiting call returns EINTR, which
// blocking::call then passes on instead of retrying. The signal is blocked in
// every thread except inside those calls, so it interrupts nothing else, and
// a call that does not wait (a read of a regular file) is not cut short: it
// runs to its end, and so does the request.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "core/sys/install_guard.hpp"
#include "core/sys/limits.hpp"

namespace korvel::blocking {

// SIGURG is ignored by default, so one sent from outside does nothing.
inline constexpr int kWakeSignal = SIGURG;

// Installs the handler and blocks the signal in the calling thread; called
// once at start-up, before any other thread exists, so every thread
// inherits the mask. git starts with an empty mask of its own.
void prepareProcess();

// The threads inside a call right now, and whether the stop has begun. The
// agent's owner of its process-wide services holds the one it uses and
// installs it for its life (BlockingCalls::Installed): the calls are made
// deep inside the fs methods, where no reference is passed, so call() and
// stopping() reach the installed one. Where none is installed (a program
// or test without that owner), a registry made at the first use serves.
class BlockingCalls {
 public:
  BlockingCalls() = default;
  BlockingCalls(const BlockingCalls&) = delete;
  BlockingCalls& operator=(const BlockingCalls&) = delete;

  // From now on an interrupted call fails with EINTR instead of being
  // retried.
  void beginStop() noexcept { stopRequested_.store(true, std::memory_order_seq_cst); }
  bool stopping() const noexcept { return stopRequested_.load(std::memory_order_seq_cst); }

  // Sends kWakeSignal to every thread inside a call right now.
  void wakeWaitingCalls();

  void enter();
  void leave() noexcept;

  // Makes registry the one call() uses until the guard goes, when the one
  // before it is back.
  class Installed : public InstallGuard<BlockingCalls> {
   public:
    explicit Installed(BlockingCalls& registry) noexcept;
  };

 private:
  std::atomic<bool> stopRequested_{false};
  // A thread leaves the list under the lock, so a pthread_t read under it
  // names a live thread.
  std::mutex lock_;
  std::vector<pthread_t> threads_;
};

// The registry call() and stopping() use (see BlockingCalls).
BlockingCalls& current() noexcept;
inline bool stopping() { return current().stopping(); }

namespace detail {
// Registers the calling thread and lets the signal in; undone on
// destruction. A signal sent before the call itself begins is handled on
// entry, and the next one kWakeInterval later interrupts the call.
class Inside {
 public:
  explicit Inside(BlockingCalls& registry);
  ~Inside();
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  BlockingCalls& registry_;
  sigset_t saved_;
};
}  // namespace detail

// Runs sys (returning a negative value with errno set on failure), retrying
// EINTR until the stop has begun.
template <class SystemCall>
auto call(SystemCall sys) -> decltype(sys()) {
  BlockingCalls& registry = current();
  for (;;) {
    decltype(sys()) result;
    int error;
    {
      detail::Inside inside(registry);
      result = sys();
      error = errno;
    }
    if (result >= 0 || error != EINTR || registry.stopping()) {
      errno = error;
      return result;
    }
  }
}

}  // namespace korvel::blocking
