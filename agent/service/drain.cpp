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

// Waits up to timeout, rounded up to whole milliseconds, for the last
// worker's notice or a stop; true once stopFd is readable. Neither notice
// is read, so each stays readable; -1 for either is never readable.
bool awaitFinishOrStop(int finishFd, int stopFd, Clock::duration timeout) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, Clock::duration::zero()));
  pollfd p[2] = {{finishFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  if (finishFd < 0 && stopFd < 0) {
    std::this_thread::sleep_for(ms);
    return false;
  }
  return ::poll(p, 2, static_cast<int>(ms.count())) > 0 && (p[1].revents & POLLIN) != 0;
}

}  // namespace

void drainWorkers(AgentServices& services, WorkerList& workers, int stopFd, AbandonOutput abandon) {
  const Clock::time_point loopEnded = Clock::now();
  // A wait for the budget runs out of patience sooner: it never fails, it
  // only goes over the capacity.
  services.largeBuffers().stop();
  std::optional<Clock::time_point> stoppedAt;
  if (awaitFinishOrStop(-1, stopFd, Clock::duration::zero())) stoppedAt = loopEnded;
  // The last worker to end wakes the loop below; until the grace ends
  // nothing else needs it, unless a stop came or there is no notice.
  const int finishFd = workers.finishNotice();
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
    // Cut calls are woken again and a stopped output is watched every
    // kWakeInterval; otherwise the next thing to do is the end of the grace.
    const Clock::duration timeout =
        cut || stoppedAt || finishFd < 0 ? Clock::duration(kWakeInterval) : loopEnded + kEndOfLoopGrace - now;
    if (awaitFinishOrStop(finishFd, stoppedAt ? -1 : stopFd, timeout)) {
      stoppedAt = Clock::now();
    } else if (!workers.allFinished()) {
      // The notice came moments before the last worker's flag: let it set it.
      std::this_thread::yield();
    }
  }
  workers.joinAll();
}

}  // namespace korvel
