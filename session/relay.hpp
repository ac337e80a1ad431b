#pragma once
// The caller's side of an attachment: its standard input goes to the daemon
// and the daemon's output to its standard output, until either ends. The end
// of standard input is a drop: the connection closes, the session lives on.
#include <string>

#include "core/run/unique_fd.hpp"

namespace korvel::session {

// Relays after the session line has been printed; early holds what the
// daemon sent after that line. Never returns.
[[noreturn]] void relay(korvel::UniqueFd connection, const std::string& early);

}  // namespace korvel::session
