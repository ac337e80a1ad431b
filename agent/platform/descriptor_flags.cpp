// The status flags of a descriptor, alike on both systems.
#include <fcntl.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace korvel::platform {

int setNonBlocking(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) return errno;
  return 0;
}

}  // namespace korvel::platform
