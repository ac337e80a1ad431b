#pragma once
// The update status string and the events that set it. Every event names its
// status outright: no status depends on the one before it, so nothing brings
// back "idle" after "downloading", "ready" or an error.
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

}  // namespace korvel::updater
