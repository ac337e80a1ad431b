#include "menu_validation.hpp"

namespace korvel::updater {

ItemValidation validateItem(MenuAction action, bool configured, const UpdaterFlags& flags,
                            bool hasInstallHandler) noexcept {
  switch (action) {
    case MenuAction::check:
      // Without configuration the item stays enabled: choosing it explains why
      // there are no updates.
      return {!configured || flags.canCheckForUpdates, std::nullopt};
    case MenuAction::restart:
      return {hasInstallHandler, std::nullopt};
    case MenuAction::toggleChecks:
      return {configured, flags.automaticallyChecksForUpdates};
    case MenuAction::toggleInstallation:
      return {configured && flags.allowsAutomaticUpdates, flags.automaticallyDownloadsUpdates};
    case MenuAction::other:
      break;
  }
  return {configured, std::nullopt};
}

}  // namespace korvel::updater
