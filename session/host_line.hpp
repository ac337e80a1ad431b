#pragma once
// What a complete line from the host is to the session layer: an
// acknowledgement or an end, which the daemon consumes, or a line for the
// agent. Only these two kinds are looked at; every other line goes to the
// agent unchanged, whatever it holds.
#include <cstdint>
#include <string_view>

namespace korvel::session {

struct HostLine {
  enum class Kind { forward, ack, end } kind = Kind::forward;
  std::uint64_t received = 0;  // of an ack
};

// line: the bytes before the line feed.
HostLine classifyHostLine(std::string_view line);

}  // namespace korvel::session
