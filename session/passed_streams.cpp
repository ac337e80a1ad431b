#include "passed_streams.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

namespace korvel::session {
namespace {

// Room for kMaxPassed descriptors and one more, so that a message with too
// many is seen as such rather than cut short without a word.
constexpr std::size_t kControlRoom = CMSG_SPACE(sizeof(int) * (kMaxPassed + 1));

}  // namespace

bool sendWithDescriptors(int socket, std::string_view text, std::initializer_list<int> fds) {
  alignas(cmsghdr) char control[kControlRoom] = {};
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = static_cast<decltype(message.msg_controllen)>(CMSG_SPACE(sizeof(int) * fds.size()));
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = static_cast<decltype(header->cmsg_len)>(CMSG_LEN(sizeof(int) * fds.size()));
  std::memcpy(CMSG_DATA(header), fds.begin(), sizeof(int) * fds.size());
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // The descriptors went with the first byte; the rest is plain text.
  text.remove_prefix(static_cast<std::size_t>(n));
  while (!text.empty()) {
    n = ::send(socket, text.data(), text.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

ssize_t receiveWithDescriptors(int socket, char* buffer, std::size_t size, std::vector<korvel::UniqueFd>& passed) {
  alignas(cmsghdr) char control[kControlRoom];
  iovec iov{buffer, size};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(socket, &message, 0);
  if (n < 0) return n;
  std::size_t before = passed.size();
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
      // The daemon starts no process after the agent, so marking them now
      // leaves nothing that could inherit them meanwhile.
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      passed.emplace_back(fd);
    }
  }
  if ((message.msg_flags & MSG_CTRUNC) != 0 || passed.size() - before > kMaxPassed) {
    passed.clear();
    errno = EBADMSG;
    return -1;
  }
  return n;
}

}  // namespace korvel::session
