#pragma once
// Why an attachment ended, as the relay and the daemon each saw it: one line
// a time appended to the file KORVEL_SESSION_LOG names, when it is set (the
// daemon's own standard streams are /dev/null). Nothing is written, and the
// file never opened, otherwise.
#include <string_view>

namespace korvel::session {

// Appends "korvel-session <who> <pid>: <what>" and a line feed; errno is
// left as it was.
void trace(std::string_view who, std::string_view what) noexcept;

}  // namespace korvel::session
