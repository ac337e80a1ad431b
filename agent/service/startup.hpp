#pragma once
// The steps before the message loop: descriptors 0 to 2 made safe, SIGPIPE
// ignored and SIGCHLD at its default, the signals that stop the agent taken
// by a thread of their own, the open-file limit raised, the wake-up signal
// of blocking calls set up, HOME checked, the temporary
// directory chosen, the hello line. Then main makes the agent's services
// (service/agent_services.hpp).
#include <optional>
#include <string>

#include "core/wire/output_writer.hpp"

namespace korvel {

// Opens "/dev/null" on any of 0, 1, 2 that is closed, so later reads and
// writes never reach a file opened in their place; aborts if that fails.
void prepareProcess();

// HOME when it is valid UTF-8, non-empty and starts with "/".
std::optional<std::string> absoluteHome();

// TMPDIR verbatim when set (even empty), else the system's per-user
// temporary directory, else "/tmp".
std::string temporaryDirectory();

// The protocol version the hello line announces.
inline constexpr unsigned kProtocolVersion = 2;

// The hello line, the first line the agent writes to output.
void writeHello(OutputWriter& output, const std::string& home, const std::string& temporary);

}  // namespace korvel
