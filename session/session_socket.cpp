#include "session_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/platform.hpp"

namespace korvel::session {
namespace {

bool socketAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

korvel::UniqueFd unixSocket() {
  korvel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd) ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  return fd;
}

// Runs step with the working directory at dir, so that a relative name in a
// socket address (which has no *at form) is looked up there and not through
// a path again; then goes back (to "/" where the old one cannot be kept).
// The working directory is the process's: this runs only while no other
// thread does, in the daemon and before a relay starts its thread.
int inDirectory(int dir, const std::function<int()>& step) {
  korvel::UniqueFd saved(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (::fchdir(dir) != 0) return -1;
  int rc = step();
  const int error = errno;
  if (!saved || ::fchdir(saved.get()) != 0) {
    [[maybe_unused]] int ignored = ::chdir("/");
  }
  errno = error;
  return rc;
}

void setTimeout(int fd, int option, std::chrono::milliseconds bound) {
  timeval time{};
  time.tv_sec = static_cast<decltype(time.tv_sec)>(bound.count() / 1000);
  time.tv_usec = static_cast<decltype(time.tv_usec)>(bound.count() % 1000 * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &time, sizeof time);
}

}  // namespace

void enlargeSocketBuffers(int fd) {
  // A long line then crosses in a few large writes instead of hundreds of
  // small ones; the system caps the size where it must.
  int size = kSocketBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

tl::expected<korvel::UniqueFd, SocketError> listenIn(int dir, const std::string& name) {
  const std::string binding = name + ".new";
  sockaddr_un address;
  if (!socketAddress(binding, address)) return tl::unexpected(SocketError{ENAMETOOLONG, "the socket name " + name + " is too long"});
  korvel::UniqueFd fd = unixSocket();
  if (!fd) return tl::unexpected(SocketError{errno, std::string("cannot make a socket: ") + std::strerror(errno)});
  ::unlinkat(dir, binding.c_str(), 0);  // left by a daemon killed at this step
  if (inDirectory(dir, [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); }) != 0)
    return tl::unexpected(SocketError{errno, "cannot bind " + name + ": " + std::strerror(errno)});
  if (::listen(fd.get(), 64) != 0 || ::renameat(dir, binding.c_str(), dir, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(dir, binding.c_str(), 0);
    return tl::unexpected(SocketError{error, "cannot listen at " + name + ": " + std::strerror(error)});
  }
  korvel::platform::setNonBlocking(fd.get());
  return fd;
}

tl::expected<korvel::UniqueFd, int> connectIn(int dir, const std::string& name, std::chrono::milliseconds bound) {
  sockaddr_un address;
  if (!socketAddress(name, address)) return tl::unexpected(ENAMETOOLONG);
  korvel::UniqueFd fd = unixSocket();
  if (!fd) return tl::unexpected(errno);
  if (bound.count() > 0) {
    setTimeout(fd.get(), SO_SNDTIMEO, bound);
    setTimeout(fd.get(), SO_RCVTIMEO, bound);
  }
  int rc;
  do {
    rc = inDirectory(dir, [&] { return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); });
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return tl::unexpected(errno);
  enlargeSocketBuffers(fd.get());
  return fd;
}

}  // namespace korvel::session
