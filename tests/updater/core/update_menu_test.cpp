#include "core/update_menu.hpp"

#include <gtest/gtest.h>

#include "core/menu_validation.hpp"

namespace korvel::updater {
namespace {

TEST(UpdateMenu, ItemsInMenuOrderWithExactTitles) {
  ASSERT_EQ(updateMenuItems.size(), 4u);
  EXPECT_EQ(updateMenuItems[0].title, "Check for Updates\xE2\x80\xA6");  // one U+2026, not three dots
  EXPECT_EQ(updateMenuItems[1].title, "Automatically Check for Updates");
  EXPECT_EQ(updateMenuItems[2].title, "Install Updates Automatically on Quit");
  EXPECT_EQ(updateMenuItems[3].title, "Restart to Update");
  const MenuAction actions[] = {MenuAction::check, MenuAction::toggleChecks, MenuAction::toggleInstallation,
                                MenuAction::restart};
  for (std::size_t i = 0; i < updateMenuItems.size(); ++i) {
    EXPECT_EQ(updateMenuItems[i].action, actions[i]) << i;
    EXPECT_EQ(updateMenuItems[i].hidden, i == 3) << i;
  }
}

TEST(UpdateMenu, InsertionIndexIsAfterTwoItemsOrAtTheEndOfAShorterMenu) {
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {40, 2}};
  for (auto [count, index] : cases) EXPECT_EQ(insertionIndex(count), index) << count;
}

TEST(UpdateMenu, ValidationTable) {
  const UpdaterFlags off{};
  const UpdaterFlags all{true, true, true, true};
  const UpdaterFlags cannotCheck{false, true, true, true};
  const UpdaterFlags checksOnly{true, true, false, false};
  const UpdaterFlags downloadsNotAllowed{true, false, true, false};
  struct Case {
    const char* name;
    MenuAction action;
    bool configured;
    UpdaterFlags flags;
    bool hasInstallHandler;
    ItemValidation expected;
  };
  const Case cases[] = {
      // Check for Updates: enabled unconfigured (it explains), else when the updater can check now.
      {"check unconfigured", MenuAction::check, false, off, false, {true, std::nullopt}},
      {"check configured, can check", MenuAction::check, true, all, false, {true, std::nullopt}},
      {"check configured, cannot check", MenuAction::check, true, cannotCheck, false, {false, std::nullopt}},
      // Restart: only with a stored install-now handler, configured or not.
      {"restart without handler", MenuAction::restart, true, all, false, {false, std::nullopt}},
      {"restart with handler", MenuAction::restart, true, off, true, {true, std::nullopt}},
      {"restart with handler unconfigured", MenuAction::restart, false, off, true, {true, std::nullopt}},
      // Automatic checks: enabled when configured, check mark follows the setting.
      {"checks unconfigured", MenuAction::toggleChecks, false, off, false, {false, false}},
      {"checks on", MenuAction::toggleChecks, true, checksOnly, false, {true, true}},
      {"checks off", MenuAction::toggleChecks, true, downloadsNotAllowed, false, {true, false}},
      // Install on quit: needs automatic updates allowed; the mark follows automatic downloads.
      {"installation unconfigured", MenuAction::toggleInstallation, false, off, false, {false, false}},
      {"installation allowed, downloads on", MenuAction::toggleInstallation, true, all, false, {true, true}},
      {"installation allowed, downloads off", MenuAction::toggleInstallation, true, checksOnly, false, {false, false}},
      {"installation not allowed, downloads on", MenuAction::toggleInstallation, true, downloadsNotAllowed, false,
       {false, true}},
      {"installation allowed only", MenuAction::toggleInstallation, true, {false, false, false, true}, false,
       {true, false}},
      // Any other action: enabled when configured, state untouched.
      {"other configured", MenuAction::other, true, off, false, {true, std::nullopt}},
      {"other unconfigured", MenuAction::other, false, all, true, {false, std::nullopt}},
  };
  for (const Case& c : cases) {
    ItemValidation v = validateItem(c.action, c.configured, c.flags, c.hasInstallHandler);
    EXPECT_EQ(v.enabled, c.expected.enabled) << c.name;
    EXPECT_EQ(v.checkMark, c.expected.checkMark) << c.name;
  }
}

}  // namespace
}  // namespace korvel::updater
