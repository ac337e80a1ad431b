#pragma once
// The two alerts the bridge shows, each with AppKit's default single button.
#include <string_view>

namespace korvel::updater {

struct AlertText {
  std::string_view message;
  std::string_view informative;
};

// "Check for Updates…" chosen in a bundle without update settings.
inline constexpr AlertText notConfiguredAlert{
    "Updates are not configured yet",
    "This build has no published update feed. Install a newer shared build manually for now."};

// The host's quit callback could not save the user's work.
inline constexpr AlertText quitRefusedAlert{
    "Workspace could not be saved",
    "Quit was cancelled to preserve your draft. Check available disk space and try again."};

}  // namespace korvel::updater
