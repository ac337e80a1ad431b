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

#include <cerrno>

#include "core/sys/limits.hpp"

namespace korvel::blocking {

// SIGURG is ignored by default, so one sent from outside does nothing.
inline constexpr int kWakeSignal = SIGURG;

// Installs the handler and blocks the signal in the calling thread; called
// once at start-up, before any other thread exists, so every thread
// inherits the mask. git starts with an empty mask of its own.
void prepareProcess();

// From now on an interrupted call fails with EINTR instead of being retried.
void beginStop();
bool stopping();

// Sends kWakeSignal to every thread inside a call right now.
void wakeWaitingCalls();

namespace detail {
// Registers the calling thread and lets the signal in; undone on
// destruction. A signal sent before the call itself begins is handled on
// entry, and the next one kWakeInterval later interrupts the call.
class Inside {
 public:
  Inside();
  ~Inside();
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  sigset_t saved_;
};
}  // namespace detail

// Runs sys (returning a negative value with errno set on failure), retrying
// EINTR until the stop has begun.
template <class SystemCall>
auto call(SystemCall sys) -> decltype(sys()) {
  for (;;) {
    decltype(sys()) result;
    int error;
    {
      detail::Inside inside;
      result = sys();
      error = errno;
    }
    if (result >= 0 || error != EINTR || stopping()) {
      errno = error;
      return result;
    }
  }
}

}  // namespace korvel::blocking
