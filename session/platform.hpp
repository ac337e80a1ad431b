#pragma once
// What korvel-session needs from the operating system that differs between
// macOS and Linux, defined once per system (linux.cpp, darwin.cpp). The rest
// of this folder never asks which system it runs on.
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

// The absolute path of the running executable, links resolved.
std::optional<std::string> executablePath();

// Where the per-user socket directory goes when TMPDIR is not set.
std::string defaultTemporaryDirectory();

// Asks for a larger pipe buffer where the system allows it, so that a long
// line crosses in fewer reads; a no-op where it cannot.
void growPipe(int fd) noexcept;

}  // namespace korvel::session::platform
