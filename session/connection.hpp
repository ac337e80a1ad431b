#pragma once
// The session socket from both ends: the daemon's listening socket, a
// client's connection, and the one request line a client sends first:
//   attach TOKEN RECEIVED | end TOKEN | info
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

struct Request {
  std::string verb;  // "attach", "end" or "info"
  std::string token;
  std::uint64_t received = 0;
};

std::optional<Request> parseRequest(std::string_view line);
std::string attachRequest(std::string_view token, std::uint64_t received);
std::string endRequest(std::string_view token);
std::string infoRequest();

// A failed step on the session socket: the errno value and what it says.
struct SocketError {
  int error = 0;
  std::string message;
};

// A non-blocking listening socket named name in the open directory dir, or
// why not (ENOENT when the directory has been removed meanwhile). It is
// bound under a name of its own and renamed once it listens, so that a
// socket under a session's name refuses a connection only when its daemon
// is gone.
tl::expected<korvel::UniqueFd, SocketError> listenIn(int dir, const std::string& name);
// A blocking connection to the socket name in the open directory dir, or the
// errno value. With a bound, each read and write on it (and the connect
// itself, where the system waits in it) gives up after that long.
tl::expected<korvel::UniqueFd, int> connectIn(int dir, const std::string& name,
                                              std::chrono::milliseconds bound = std::chrono::milliseconds(0));

// Asks for send and receive buffers of kSocketBuffer bytes.
constexpr int kSocketBuffer = 4 << 20;
void enlargeSocketBuffers(int fd);

// Whether a failed read or write may succeed when tried again: the
// descriptor is not ready, or the system is short of buffers for a moment.
bool isTransient(int error);

// Waits until fd has something to read, for at most a second: the pause
// after a transient read error, instead of trying again at once.
void awaitReadable(int fd);

// Writes all of text, retrying short writes and waiting out a full socket;
// false at an error.
bool writeAll(int fd, std::string_view text);
// Writes one short line to a connection that is about to close.
inline void writeLineTo(int fd, std::string_view line) { writeAll(fd, line); }

// Reads up to and including the first line feed into line (without it);
// what came after it stays in rest. False at end or error before one.
bool readFirstLine(int fd, std::string& line, std::string& rest);

// Parses a decimal unsigned integer that is the whole of text.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

}  // namespace korvel::session
