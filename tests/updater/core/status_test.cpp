#include "core/status.hpp"

#include <gtest/gtest.h>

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

TEST(UpdaterStatus, StartingIsTheTextBeforeAnyStatusExists) {
  EXPECT_EQ(startingStatus, "starting");
  EXPECT_EQ(startingStatus.data()[startingStatus.size()], '\0');  // handed out as a C string
}

}  // namespace
}  // namespace korvel::updater
