#include "relay.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "connection.hpp"
#include "platform.hpp"
#include "trace.hpp"

namespace korvel::session {
namespace {

constexpr std::size_t kUpBuffer = 256 << 10;
constexpr std::size_t kDownBuffer = 1 << 20;

// A relay that ends on an error says which, on standard error; the end of
// either stream is no error. Either way the trace says why it ended.
void warn(const char* what) {
  std::string text = std::string(what) + ": " + std::strerror(errno);
  trace("relay", text);
  text = "korvel-session: " + text + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

// Host to daemon, on its own thread so that a host slow to read never holds
// up what it writes (a cancel, say).
void relayUp(int connection) {
  std::vector<char> buffer(kUpBuffer);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || isTransient(errno))) continue;
    if (n < 0) warn("reading standard input");
    if (n == 0) trace("relay", "standard input ended");
    if (n <= 0) break;
    if (!writeAll(connection, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      warn("writing to the session daemon");
      break;
    }
  }
  // Both ways: the daemon sees the drop, and the other direction's read ends.
  ::shutdown(connection, SHUT_RDWR);
}

}  // namespace

void relay(korvel::UniqueFd connection, const std::string& early) {
  // A host's pipes start at the system's default (64 KiB on Linux): a long
  // line would cross them in a write and a wake-up of the host per 64 KiB,
  // where the bare agent, which grows its own, needs one per MiB.
  platform::growPipe(STDOUT_FILENO);
  platform::growPipe(STDIN_FILENO);
  if (!writeAll(STDOUT_FILENO, early)) {
    warn("writing standard output");
    ::_exit(0);
  }
  std::thread(relayUp, connection.get()).detach();
  std::vector<char> buffer(kDownBuffer);
  for (;;) {
    ssize_t n = ::read(connection.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || isTransient(errno))) continue;
    if (n < 0) warn("reading from the session daemon");
    if (n == 0) trace("relay", "the session daemon ended the connection");
    if (n <= 0) break;
    if (!writeAll(STDOUT_FILENO, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      warn("writing standard output");
      break;
    }
  }
  // The other thread may be inside a read of standard input; the process
  // ends under it.
  ::_exit(0);
}

}  // namespace korvel::session
