#include "status.hpp"

namespace korvel::updater {

std::string statusAfter(StatusEvent event, std::string_view errorDescription) {
  switch (event) {
    case StatusEvent::objectCreated:
      return "unconfigured";
    case StatusEvent::updaterStarted:
      return "idle";
    case StatusEvent::validUpdateFound:
      return "downloading";
    case StatusEvent::installScheduledOnQuit:
      return "ready";
    case StatusEvent::updaterFailedToStart:
    case StatusEvent::cycleAborted:
      break;
  }
  std::string status = "error: ";
  status.append(errorDescription);
  return status;
}

std::string statusAfterAbort(const CycleAbort& abort, bool updateReady) {
  const bool ordinaryEnd = abort.errorDomain == frameworkErrorDomain &&
                           (abort.errorCode == noUpdateErrorCode || abort.errorCode == installationCanceledErrorCode);
  if (!ordinaryEnd) return statusAfter(StatusEvent::cycleAborted, abort.errorDescription);
  return updateReady ? "ready" : "idle";
}

std::string statusAfterFinishedCycle(const std::optional<CycleAbort>& error, bool updateReady) {
  if (error.has_value()) return statusAfterAbort(*error, updateReady);
  return updateReady ? "ready" : "idle";
}

}  // namespace korvel::updater
