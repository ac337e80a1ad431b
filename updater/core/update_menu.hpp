#pragma once
// The update items added to the application menu: their titles, actions and
// where they go.
#include <array>
#include <cstddef>
#include <string_view>

namespace korvel::updater {

// The actions a validated item can carry; `other` stands for any action that
// is not one of the four update actions.
enum class MenuAction { check, toggleChecks, toggleInstallation, restart, other };

struct UpdateMenuItem {
  std::string_view title;
  MenuAction action;
  bool hidden;  // as inserted; the restart item shows once an update is ready
};

// In menu order. The titles are UTF-8; the first ends in U+2026 HORIZONTAL ELLIPSIS.
inline constexpr std::array<UpdateMenuItem, 4> updateMenuItems{{
    {"Check for Updates\u2026", MenuAction::check, false},
    {"Automatically Check for Updates", MenuAction::toggleChecks, false},
    {"Install Updates Automatically on Quit", MenuAction::toggleInstallation, false},
    {"Restart to Update", MenuAction::restart, true},
}};

// Where the first item goes in an application menu of `itemCount` items: after
// the first two items (an about item and a separator, usually), or at the end
// of a shorter menu. The other items and then a separator follow it.
constexpr std::size_t insertionIndex(std::size_t itemCount) noexcept { return itemCount < 2 ? itemCount : 2; }

}  // namespace korvel::updater
