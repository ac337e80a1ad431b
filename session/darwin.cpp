#include "platform.hpp"

#include <mach-o/dyld.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace korvel::session::platform {

bool fillRandom(void* buffer, std::size_t size) noexcept {
  ::arc4random_buf(buffer, size);
  return true;
}

std::optional<uid_t> peerUid(int socket) noexcept {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socket, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

std::optional<pid_t> peerPid(int socket) noexcept {
  pid_t pid = 0;
  socklen_t length = sizeof pid;
  if (::getsockopt(socket, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0 || pid <= 0) return std::nullopt;
  return pid;
}

std::optional<std::string> executablePath() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (::_NSGetExecutablePath(raw.data(), &size) != 0) return std::nullopt;
  char* resolved = ::realpath(raw.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string path(resolved);
  std::free(resolved);
  return path;
}

ssize_t duplicatePipe(int, int, std::size_t) noexcept {
  errno = ENOTSUP;
  return -1;
}

}  // namespace korvel::session::platform
