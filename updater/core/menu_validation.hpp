#pragma once
// Whether an update menu item is enabled and whether it shows a check mark.
// The answer depends only on the item's action, the configuration, the
// updater's four flags and whether an install-now handler is stored.
#include <optional>

#include "update_menu.hpp"

namespace korvel::updater {

// The updater's flags as read at validation time; all off when there is no
// updater (the bundle is not configured).
struct UpdaterFlags {
  bool canCheckForUpdates = false;
  bool automaticallyChecksForUpdates = false;
  bool automaticallyDownloadsUpdates = false;
  bool allowsAutomaticUpdates = false;
};

struct ItemValidation {
  bool enabled = false;
  std::optional<bool> checkMark;  // empty: the item's state is left as it is

  bool operator==(const ItemValidation&) const = default;
};

ItemValidation validateItem(MenuAction action, bool configured, const UpdaterFlags& flags,
                            bool hasInstallHandler) noexcept;

}  // namespace korvel::updater
