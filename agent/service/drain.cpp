#include "service/drain.hpp"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/sys/limits.hpp"
#include "service/agent_services.hpp"
#include "service/worker_list.hpp"

namespace korvel {
namespace {

using Clock = std::chrono::steady_clock;

// Waits up to timeout for stopFd to turn readable; true once it is. The
// notice is never read, so it stays readable.
bool awaitStop(int stopFd, std::chrono::milliseconds timeout) {
  if (stopFd < 0) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  pollfd p{stopFd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

void drainWorkers(AgentServices& services, WorkerList& workers, int stopFd, AbandonOutput abandon) {
  const Clock::time_point loopEnded = Clock::now();
  // A wait for the budget runs out of patience sooner: it never fails, it
  // only goes over the capacity.
  services.largeBuffers().stop();
  std::optional<Clock::time_point> stoppedAt;
  if (awaitStop(stopFd, std::chrono::milliseconds(0))) stoppedAt = loopEnded;
  bool cut = false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!cut && (stoppedAt || now - loopEnded >= kEndOfLoopGrace)) {
      services.blockingCalls().beginStop();
      cut = true;
    }
    if (workers.allFinished()) break;
    if (cut) services.blockingCalls().wakeWaitingCalls();
    if (stoppedAt && abandon != nullptr) {
      auto since = services.output().stalledSince();
      if (since && now - std::max(*since, *stoppedAt) >= kStoppedOutputPatience) abandon();
    }
    if (stoppedAt) {
      std::this_thread::sleep_for(kWakeInterval);
    } else if (awaitStop(stopFd, kWakeInterval)) {
      stoppedAt = Clock::now();
    }
  }
  workers.joinAll();
}

}  // namespace korvel
