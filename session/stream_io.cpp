#include "stream_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::session {

bool isTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == ENOMEM; }

void awaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
}

bool writeWaitingForRoom(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && isTransient(errno)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, errno == EAGAIN ? 1000 : 1);
      continue;
    }
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool readFirstLine(int fd, std::string& line, std::string& rest) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto newline = text.find('\n');
    if (newline != std::string::npos) {
      line = text.substr(0, newline);
      rest = text.substr(newline + 1);
      return true;
    }
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace korvel::session
