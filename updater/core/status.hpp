#pragma once
// The update status string and the events that set it. Every event names its
// status outright: no status depends on the one before it. Only the end of an
// update cycle brings back "idle" after "downloading" or an error.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::updater {

enum class StatusEvent {
  objectCreated,           // the shared object exists; kept when the bundle is not configured
  updaterStarted,          // the framework's updater started
  updaterFailedToStart,    // starting it failed; carries the error's description
  validUpdateFound,        // the framework found an update and downloads it
  installScheduledOnQuit,  // the framework will install it at quit and offers to do it now
  cycleAborted,            // an update cycle ended with an error; carries its description
};

// What korvel_updater_status answers while the start sequence has not run.
inline constexpr std::string_view startingStatus = "starting";

// The status an event sets. `errorDescription` is used only by the two error
// events, as the text after "error: ".
std::string statusAfter(StatusEvent event, std::string_view errorDescription = {});

// The update framework ends every cycle that did not install with an error,
// the ordinary ends included: these two, in its own error domain, say only
// that nothing newer was found or that the user declined the installation.
inline constexpr std::string_view frameworkErrorDomain = "SUSparkleErrorDomain";
inline constexpr long long noUpdateErrorCode = 1001;             // SUNoUpdateError
inline constexpr long long installationCanceledErrorCode = 4007;  // SUInstallationCanceledError

// The error a cycle ended with, as the framework reported it.
struct CycleAbort {
  std::string_view errorDomain;
  long long errorCode = 0;
  std::string_view errorDescription;
};

// The status after an aborted cycle. An ordinary end sets "idle", or "ready"
// while an install-now handler is stored (`updateReady`): that update still
// installs. Every other error sets "error: " and its description.
std::string statusAfterAbort(const CycleAbort& abort, bool updateReady);

// The status after the framework's end of an update cycle, which it reports
// for every cycle: without an error (the user dismissed, skipped or postponed
// the update, or installed it through the framework's own window) "idle", or
// "ready" while an install-now handler is stored; with one, as an abort.
std::string statusAfterFinishedCycle(const std::optional<CycleAbort>& error, bool updateReady);

}  // namespace korvel::updater
