#include "service/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/sys/process_groups.hpp"
#include "core/sys/thread.hpp"
#include "core/sys/unique_fd.hpp"
#include "platform/platform.hpp"

namespace korvel::stopSignals {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
// sigwait and one write need little room, but no less than the smallest
// stack every system accepts (aarch64 Linux refuses one below 128 KiB).
constexpr std::size_t kWatcherStackSize = 256 * 1024;

std::atomic<int> firstSignal{0};
// The notice pipe lives as long as the process: the watcher may write to it
// until the very end, so no destructor may close it.
int noticeRead = -1;
int noticeWrite = -1;

// The signals the agent takes: those its starter did not have it ignore.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) sigaddset(&set, signal);
  }
  return set;
}

void watch(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (::sigwait(&set, &signal) != 0) continue;
    int expected = 0;
    // The first one has the agent end as at the end of its input; the host
    // that sends another wants it gone now.
    if (!firstSignal.compare_exchange_strong(expected, signal)) endNow(signal);
    const char byte = 1;
    while (::write(noticeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

void prepareProcess() {
  const sigset_t set = watchedSignals();
  // Without the pipe there is no way to wake the loop: the signals keep
  // their default action then, as if the agent had never watched them.
  UniqueFd readEnd, writeEnd;
  if (platform::openPipe(readEnd, writeEnd) != 0) return;
  noticeRead = readEnd.release();
  noticeWrite = writeEnd.release();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t watcher = spawnThread(kWatcherStackSize, [set] { watch(set); });
  pthread_detach(watcher);
}

int notice() { return noticeRead; }

int received() { return firstSignal.load(); }

void endBy(int signal) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  sigemptyset(&defaultAction.sa_mask);
  ::sigaction(signal, &defaultAction, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // Sent to this thread alone, so the watcher's sigwait cannot take it;
  // pending and unblocked, it is delivered before pthread_sigmask returns.
  pthread_kill(pthread_self(), signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  _exit(128 + signal);  // not reached: the default action ends the process
}

void endNow(int signal) {
  gitProcessGroups().killAll();
  endBy(signal);
}

}  // namespace korvel::stopSignals
