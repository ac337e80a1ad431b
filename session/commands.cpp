#include "commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>

#include "daemon.hpp"
#include "passed_streams.hpp"
#include "platform.hpp"
#include "platform/platform.hpp"
#include "relay.hpp"
#include "session_lines.hpp"
#include "session_request.hpp"
#include "session_socket.hpp"
#include "socket_dir.hpp"
#include "stream_io.hpp"
#include "token.hpp"

namespace korvel::session {
namespace {

constexpr std::string_view kNoSession = "No session has this token";

int printLost(std::string_view why) {
  writeWaitingForRoom(STDOUT_FILENO, sessionLostLine(why));
  return 1;
}

int refuse(const std::string& message) {
  std::cerr << "korvel-session: " << message << "\n";
  return 1;
}

// The agent beside this program: korvel-remote-helper, or for a release
// artefact named korvel-session-<target>, korvel-remote-helper-<target>.
std::string agentBeside() {
  auto self = platform::executablePath();
  if (!self) return "korvel-remote-helper";
  auto slash = self->rfind('/');
  std::string dir = self->substr(0, slash + 1);
  std::string name = self->substr(slash + 1);
  constexpr std::string_view kOwn = "korvel-session";
  std::string suffix = name.starts_with(kOwn) ? name.substr(kOwn.size()) : "";
  return dir + "korvel-remote-helper" + suffix;
}

// Standard streams on /dev/null, every other descriptor but keep closed.
void detachStreams(int keep) {
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
  long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
  for (int fd = 3; fd < limit; ++fd)
    if (fd != keep) ::close(fd);
}

// Starts the daemon in a session and process group of its own, detached
// from the caller's terminal and streams (twice forked, so it is adopted and
// never a session leader that could gain a terminal). Returns "ok" or what
// went wrong.
std::string startDaemon(const DaemonConfig& config) {
  // Close-on-exec: the agent the daemon starts never holds the write end.
  korvel::UniqueFd readyRead, readyWrite;
  if (int error = korvel::platform::openPipe(readyRead, readyWrite); error != 0)
    return std::string("cannot make a pipe: ") + std::strerror(error);
  pid_t first = ::fork();
  if (first < 0) return std::string("cannot fork: ") + std::strerror(errno);
  if (first == 0) {
    readyRead.reset();
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    detachStreams(readyWrite.get());
    if (::chdir("/") != 0) ::_exit(1);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::_exit(runDaemon(config, readyWrite.release()));
  }
  readyWrite.reset();
  int status = 0;
  while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
  }
  std::string answer;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(readyRead.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return answer.empty() ? "the session daemon did not start" : answer;
}

// How long end and list wait for a daemon to answer, at each step: a
// stopped daemon still takes connections (the system queues them) but
// never answers.
constexpr auto kExchangeBound = std::chrono::milliseconds(2000);

// A connection to the session socket name, its listener checked to run as
// this user: in a directory of this user's alone only this user (or root)
// can listen, but what the relay sends (the token, its streams) goes to
// nobody else either way.
struct Reached {
  korvel::UniqueFd fd;  // connected to a listener of this user
  int error = 0;        // of the connect, when it failed
  std::string refusal;  // why the listener is refused, when it is
};

Reached reach(const SocketDir& dir, const std::string& name,
              std::chrono::milliseconds bound = std::chrono::milliseconds(0)) {
  Reached reached;
  auto connection = connectIn(dir.fd.get(), name, bound);
  if (!connection) {
    reached.error = connection.error();
    return reached;
  }
  auto uid = platform::peerUid(connection->get());
  if (!uid || *uid != ::getuid()) {
    reached.refusal = "refusing the session socket " + dir.path + "/" + name + ": its listener runs as " +
                      (uid ? "uid " + std::to_string(*uid) : std::string("a user the system does not tell")) +
                      ", not uid " + std::to_string(::getuid());
    return reached;
  }
  reached.fd = std::move(*connection);
  return reached;
}

// Whether the last read on a bounded connection gave up.
bool timedOut(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Removes the sockets in the directory whose daemon is gone (killed, say):
// they refuse a connection. One that takes it is left alone, answered or not.
void removeDeadSockets(const SocketDir& dir) {
  for (const auto& name : socketNames(dir)) {
    auto reached = connectIn(dir.fd.get(), name, kExchangeBound);
    if (!reached && reached.error() == ECONNREFUSED) removeDeadSocket(dir, name);
  }
}

// Connects and asks, handing over the standard streams where it can. The
// first answer line is the session line or session-lost (the daemon's, or
// this program's when no daemon listens for the token). Handed over, the
// daemon has put the session line on standard output itself; otherwise it
// is printed here and the relay copies.
int attachAt(const SocketDir& dir, const std::string& token, std::uint64_t received) {
  if (!isTokenForm(token)) return printLost(kNoSession);
  auto reached = reach(dir, socketName(token));
  if (!reached.refusal.empty()) return refuse(reached.refusal);
  if (!reached.fd) return printLost(kNoSession);
  korvel::UniqueFd connection = std::move(reached.fd);
  // A host's pipes start at the system's default (64 KiB on Linux): a long
  // line would cross them in a write and a wake-up of the host per 64 KiB,
  // where the bare agent, which grows its own, needs one per MiB.
  korvel::platform::enlargePipeBuffer(STDOUT_FILENO, korvel::platform::kLinePipeBytes);
  korvel::platform::enlargePipeBuffer(STDIN_FILENO, korvel::platform::kLinePipeBytes);
  const auto streams = HandedStreams::standardStreams();
  const std::string request = attachRequest(token, received);
  const bool asked = streams ? sendWithDescriptors(connection.get(), request, {STDIN_FILENO, STDOUT_FILENO})
                             : writeWaitingForRoom(connection.get(), request);
  std::string line, rest;
  const bool answered = asked && readFirstLine(connection.get(), line, rest);
  const bool attached = answered && line.starts_with(R"({"kind":"session")");
  if (streams && attached) return awaitRelease(std::move(connection), *streams);
  if (streams) streams->restoreFlags();
  if (!answered) return printLost("The session ended");
  if (!writeWaitingForRoom(STDOUT_FILENO, line + "\n")) return 1;
  if (!attached) return 1;
  relay(std::move(connection), rest);
}

}  // namespace

int newSession(const NewOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);
  auto found = socketDirectory(true);
  if (!found) return refuse(found.error());
  removeDeadSockets(found->dir);
  auto token = newToken();
  if (!token) return refuse("cannot read the system's random generator");
  DaemonConfig config{*token, socketName(*token), options.agent.empty() ? agentBeside() : options.agent,
                      options.linger, options.store};
  std::string started = startDaemon(config);
  if (started != "ok") return refuse(started);
  // The daemon may have made the directory again (when another session's
  // end removed it meanwhile): the one that holds the socket is opened.
  auto holding = socketDirectory(false);
  if (!holding) return refuse(holding.error());
  return attachAt(holding->dir, *token, 0);
}

int attachSession(const std::string& token, std::uint64_t received) {
  ::signal(SIGPIPE, SIG_IGN);
  auto found = socketDirectory(false);
  if (!found) return refuse(found.error());
  if (!found->exists) return printLost(kNoSession);
  return attachAt(found->dir, token, received);
}

int endSession(const std::string& token) {
  ::signal(SIGPIPE, SIG_IGN);
  auto found = socketDirectory(false);
  if (!found) return refuse(found.error());
  if (!found->exists || !isTokenForm(token)) return printLost(kNoSession);
  auto reached = reach(found->dir, socketName(token), kExchangeBound);
  if (!reached.refusal.empty()) return refuse(reached.refusal);
  if (timedOut(reached.error)) return refuse("the session's daemon is not answering");
  if (!reached.fd || !writeWaitingForRoom(reached.fd.get(), endRequest(token))) return printLost(kNoSession);
  std::string line, rest;
  errno = 0;
  if (!readFirstLine(reached.fd.get(), line, rest)) {
    if (!timedOut(errno)) return printLost(kNoSession);
    auto pid = platform::peerPid(reached.fd.get());
    return refuse("the session's daemon" + (pid ? " (pid " + std::to_string(*pid) + ")" : std::string()) +
                  " is not answering");
  }
  if (line == R"({"kind":"end"})") return 0;
  writeWaitingForRoom(STDOUT_FILENO, line + "\n");
  return 1;
}

int listSessions() {
  ::signal(SIGPIPE, SIG_IGN);
  auto found = socketDirectory(false);
  if (!found) return refuse(found.error());
  if (!found->exists) return 0;
  const SocketDir& dir = found->dir;
  int status = 0;
  bool removed = false;
  for (const auto& name : socketNames(dir)) {
    auto reached = reach(dir, name, kExchangeBound);
    if (!reached.refusal.empty()) {
      status = refuse(reached.refusal);
      continue;
    }
    // A socket nobody listens at any more belongs to no live session: its
    // daemon was killed. It goes, once it is known to be this user's.
    if (!reached.fd) {
      if (reached.error == ECONNREFUSED && removeDeadSocket(dir, name)) removed = true;
      // Linux waits in the connect while the daemon's queue is full.
      if (timedOut(reached.error)) writeWaitingForRoom(STDOUT_FILENO, notAnsweringLine(dir.path + "/" + name, std::nullopt));
      continue;
    }
    std::string line, rest;
    errno = 0;
    if (writeWaitingForRoom(reached.fd.get(), infoRequest()) && readFirstLine(reached.fd.get(), line, rest)) {
      writeWaitingForRoom(STDOUT_FILENO, line + "\n");
    } else if (timedOut(errno)) {
      writeWaitingForRoom(STDOUT_FILENO, notAnsweringLine(dir.path + "/" + name, platform::peerPid(reached.fd.get())));
    }
  }
  if (removed) removeIfEmpty(dir);
  return status;
}

}  // namespace korvel::session
