#pragma once
// The agent's own version, which `korvel-remote-helper --version` prints.
// It names the build a host talks to; what a host may rely on is the
// protocol version of the hello line (docs/protocol.md).
#include <string_view>

namespace korvel {

inline constexpr std::string_view kAgentVersion = "0.1.0";

}  // namespace korvel
