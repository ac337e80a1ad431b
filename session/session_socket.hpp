#pragma once
// The session socket from both ends: the daemon's listening socket and a
// client's connection.
#include <chrono>
#include <string>

#include <tl/expected.hpp>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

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

}  // namespace korvel::session
