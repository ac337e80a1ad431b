#pragma once
// What korvel-session needs from the operating system that differs between
// macOS and Linux and the agent never needs, defined once per system
// (linux.cpp, darwin.cpp); everything else comes from the agent's platform
// layer (platform/platform.hpp). The rest of this folder never asks which
// system it runs on.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace korvel::session::platform {

// Fills buffer with bytes from the system's cryptographic generator; false
// when the generator cannot be read.
bool fillRandom(void* buffer, std::size_t size) noexcept;

// The uid of the process at the other end of a connected Unix socket.
std::optional<uid_t> peerUid(int socket) noexcept;
// Its pid, where the system tells.
std::optional<pid_t> peerPid(int socket) noexcept;

// The absolute path of the running executable, links resolved.
std::optional<std::string> executablePath();

// Puts up to size bytes from the pipe `from` into the pipe `to` as well,
// leaving them in `from` and copying nothing through memory (tee on Linux),
// without waiting. Returns how many, or -1 with errno EAGAIN when `from` is
// empty or `to` is full, and another errno when it cannot be done for these
// descriptors on this system.
ssize_t duplicatePipe(int from, int to, std::size_t size) noexcept;

}  // namespace korvel::session::platform
