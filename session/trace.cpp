#include "trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

void trace(std::string_view who, std::string_view what) noexcept {
  static const char* const path = std::getenv("KORVEL_SESSION_LOG");
  if (path == nullptr || *path == '\0') return;
  const int saved = errno;
  try {
    std::string line = "korvel-session " + std::string(who) + " " + std::to_string(::getpid()) + ": " +
                       std::string(what) + "\n";
    // One write of one line to a file opened for appending: lines of the
    // relay and of the daemon never interleave.
    korvel::UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (fd) {
      [[maybe_unused]] ssize_t ignored = ::write(fd.get(), line.data(), line.size());
    }
  } catch (...) {
  }
  errno = saved;
}

}  // namespace korvel::session
