#pragma once
// The quit guard's decision, put in front of the application delegate's own
// terminate decision: when the delegate agrees to quit, the host is asked to
// save first, and a failed save cancels the quit with an alert.
#include "start_once.hpp"

namespace korvel::updater {

// The values of AppKit's NSApplicationTerminateReply. Other values a delegate
// might return pass through like NSTerminateLater.
enum class TerminateReply : unsigned long { cancel = 0, now = 1, later = 2 };

struct QuitDecision {
  TerminateReply reply;
  bool showRefusalAlert;  // shown, and dismissed, before `reply` is returned

  bool operator==(const QuitDecision&) const = default;
};

// `prepareQuit` is called only when the delegate answered NSTerminateNow.
QuitDecision decideQuit(TerminateReply delegateReply, PrepareQuit prepareQuit);

}  // namespace korvel::updater
