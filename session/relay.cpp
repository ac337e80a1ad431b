#include "relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "stream_io.hpp"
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

// What a copy loop names when it ends: the read that failed, the end of its
// source, the write that failed.
struct CopyNames {
  const char* reading;
  const char* ended;
  const char* writing;
};

// Copies from one descriptor to another until the source ends or either
// fails. A transient read error (a non-blocking source with nothing yet, say
// a terminal a host set so) waits for the source instead of retrying at once.
void copyStream(int from, int to, std::size_t size, const CopyNames& names) {
  std::vector<char> buffer(size);
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && isTransient(errno)) {
      awaitReadable(from);
      continue;
    }
    if (n < 0) warn(names.reading);
    if (n == 0) trace("relay", names.ended);
    if (n <= 0) return;
    if (!writeWaitingForRoom(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
      warn(names.writing);
      return;
    }
  }
}

// Host to daemon, on its own thread so that a host slow to read never holds
// up what it writes (a cancel, say).
void relayUp(int connection) {
  copyStream(STDIN_FILENO, connection, kUpBuffer,
       {"reading standard input", "standard input ended", "writing to the session daemon"});
  // Both ways: the daemon sees the drop, and the other direction's read ends.
  ::shutdown(connection, SHUT_RDWR);
}

bool isPipeOrSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

std::optional<HandedStreams> HandedStreams::standardStreams() {
  if (!isPipeOrSocket(STDIN_FILENO) || !isPipeOrSocket(STDOUT_FILENO)) return std::nullopt;
  int input = ::fcntl(STDIN_FILENO, F_GETFL);
  int output = ::fcntl(STDOUT_FILENO, F_GETFL);
  if (input < 0 || output < 0) return std::nullopt;
  return HandedStreams(input, output);
}

void HandedStreams::restoreFlags() const {
  ::fcntl(STDIN_FILENO, F_SETFL, inputFlags_);
  ::fcntl(STDOUT_FILENO, F_SETFL, outputFlags_);
}

int awaitRelease(korvel::UniqueFd connection, const HandedStreams& streams) {
  // The daemon sends nothing more; the read ends when it closes the
  // connection, or when it dies.
  char byte;
  for (;;) {
    ssize_t n = ::read(connection.get(), &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  trace("relay", "the session daemon let the streams go");
  streams.restoreFlags();
  return 0;
}

void relay(korvel::UniqueFd connection, const std::string& early) {
  if (!writeWaitingForRoom(STDOUT_FILENO, early)) {
    warn("writing standard output");
    ::_exit(0);
  }
  std::thread(relayUp, connection.get()).detach();
  copyStream(connection.get(), STDOUT_FILENO, kDownBuffer,
       {"reading from the session daemon", "the session daemon ended the connection", "writing standard output"});
  // The other thread may be inside a read of standard input; the process
  // ends under it.
  ::_exit(0);
}

}  // namespace korvel::session
