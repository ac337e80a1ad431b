#include "platform.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace korvel::session::platform {

namespace {

// Kernels before 3.17 have no getrandom; their generator is /dev/urandom.
bool readUrandom(unsigned char* out, std::size_t size) noexcept {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (size > 0) {
    ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  return size == 0;
}

}  // namespace

bool fillRandom(void* buffer, std::size_t size) noexcept {
  auto* out = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == ENOSYS && readUrandom(out, size);
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<uid_t> peerUid(int socket) noexcept {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials.uid;
}

std::optional<pid_t> peerPid(int socket) noexcept {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
    return std::nullopt;
  return credentials.pid;
}

std::optional<std::string> executablePath() {
  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string path(resolved);
  std::free(resolved);
  return path;
}

ssize_t duplicatePipe(int from, int to, std::size_t size) noexcept {
  ssize_t n;
  do {
    n = ::tee(from, to, size, SPLICE_F_NONBLOCK);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace korvel::session::platform
