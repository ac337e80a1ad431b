#include "core/status.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvel::updater {
namespace {

TEST(UpdaterStatus, EachEventNamesItsStatus) {
  struct Case {
    StatusEvent event;
    std::string_view description;
    std::string_view expected;
  };
  const Case cases[] = {
      {StatusEvent::objectCreated, "", "unconfigured"},
      {StatusEvent::updaterStarted, "", "idle"},
      {StatusEvent::validUpdateFound, "", "downloading"},
      {StatusEvent::installScheduledOnQuit, "", "ready"},
      // The description is used only by the two error events.
      {StatusEvent::validUpdateFound, "ignored", "downloading"},
      {StatusEvent::updaterFailedToStart, "The feed could not be read.", "error: The feed could not be read."},
      {StatusEvent::cycleAborted, "Signature mismatch", "error: Signature mismatch"},
      {StatusEvent::cycleAborted, "", "error: "},
      {StatusEvent::cycleAborted, "caf\xC3\xA9 \xE2\x80\xA6", "error: caf\xC3\xA9 \xE2\x80\xA6"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusAfter(c.event, c.description), c.expected) << static_cast<int>(c.event) << " " << c.description;
  }
}

TEST(UpdaterStatus, OnlyTheFrameworksOrdinaryEndsAreNotErrors) {
  struct Case {
    CycleAbort abort;
    bool updateReady;
    std::string_view expected;
  };
  const std::string_view domain = "SUSparkleErrorDomain";
  const Case cases[] = {
      {{domain, 1001, "You're up to date!"}, false, "idle"},
      {{domain, 4007, "The installation was canceled."}, false, "idle"},
      // A downloaded update still installs: "ready" stays.
      {{domain, 1001, "You're up to date!"}, true, "ready"},
      {{domain, 4007, "The installation was canceled."}, true, "ready"},
      // Every other end is an error, ready or not.
      {{domain, 4008, "Authorize later"}, false, "error: Authorize later"},
      {{domain, 1000, "The feed could not be read."}, false, "error: The feed could not be read."},
      {{domain, 3001, "The signature is not valid."}, true, "error: The signature is not valid."},
      {{domain, -1001, "Negative"}, false, "error: Negative"},
      // The two codes count only in the framework's own domain.
      {{"NSCocoaErrorDomain", 4007, "Cocoa 4007"}, false, "error: Cocoa 4007"},
      {{"NSURLErrorDomain", 1001, "Timed out"}, true, "error: Timed out"},
      {{"susparkleerrordomain", 1001, "Lower case"}, false, "error: Lower case"},
      {{"", 1001, ""}, false, "error: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusAfterAbort(c.abort, c.updateReady), c.expected)
        << c.abort.errorDomain << " " << c.abort.errorCode << " ready " << c.updateReady;
  }
}

// The framework ends every cycle, the ones the user ends in its window
// included, with this report: "downloading" must not outlive it.
TEST(UpdaterStatus, AFinishedCycleEndsTheDownloadingStatus) {
  struct Case {
    std::optional<CycleAbort> error;
    bool updateReady;
    std::string_view expected;
  };
  const std::string_view domain = "SUSparkleErrorDomain";
  const Case cases[] = {
      {std::nullopt, false, "idle"},
      {std::nullopt, true, "ready"},
      // An error goes through the abort's mapping, which the framework sent first.
      {CycleAbort{domain, 1001, "You're up to date!"}, false, "idle"},
      {CycleAbort{domain, 4007, "The installation was canceled."}, true, "ready"},
      {CycleAbort{domain, 1002, "The feed could not be read."}, false, "error: The feed could not be read."},
      {CycleAbort{domain, 3001, "The signature is not valid."}, true, "error: The signature is not valid."},
      {CycleAbort{"NSURLErrorDomain", 1001, "Timed out"}, false, "error: Timed out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusAfterFinishedCycle(c.error, c.updateReady), c.expected)
        << (c.error ? c.error->errorDescription : "no error") << " ready " << c.updateReady;
  }
}

TEST(UpdaterStatus, StartingIsTheTextBeforeAnyStatusExists) {
  EXPECT_EQ(startingStatus, "starting");
  EXPECT_EQ(startingStatus.data()[startingStatus.size()], '\0');  // handed out as a C string
}

}  // namespace
}  // namespace korvel::updater
