#pragma once
// Reads and writes on the session's streams: its sockets and the relay's
// standard streams, which may be non-blocking.
#include <string>
#include <string_view>

namespace korvel::session {

// Whether a failed read or write may succeed when tried again: the
// descriptor is not ready, or the system is short of buffers for a moment.
bool isTransient(int error);

// Waits until fd has something to read, for at most a second: the pause
// after a transient read error, instead of trying again at once.
void awaitReadable(int fd);

// Writes all of text, retrying short writes and waiting (in poll) for room
// while fd is full; false at an error. The daemon writes with it only short
// lines to a connection that has sent its request and not yet been sent
// anything, whose buffer has room for them.
bool writeWaitingForRoom(int fd, std::string_view text);

// Writes one short line to a connection that is about to be closed; whether
// it arrived is not asked, as the connection's end tells the other side.
inline void writeBeforeClosing(int fd, std::string_view line) { writeWaitingForRoom(fd, line); }

// Reads up to and including the first line feed into line (without it);
// what came after it stays in rest. False at end or error before one.
bool readFirstLine(int fd, std::string& line, std::string& rest);

}  // namespace korvel::session
