// The edges of what a session keeps and whom it serves: an ack counts for
// no more than the host was sent and for exactly what it was sent; the linger
// time ends a detached session whatever its agent is doing; a token is the
// whole token; and a connection from another user is closed unanswered.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "session_host.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

boost::json::object stat(const std::string& path) {
  return {{"operation", "fs"}, {"method", "stat"}, {"path", path}};
}

// The first line a relay printed, parsed; an empty object at its end.
boost::json::object firstLine(AgentProcess& relay) {
  auto line = relay.readLine(30s * timeScale());
  if (!line) return {};
  boost::system::error_code ec;
  auto value = boost::json::parse(*line, ec);
  return !ec && value.is_object() ? value.as_object() : boost::json::object{};
}

bool isLost(const boost::json::object& line) {
  return line.if_contains("code") != nullptr && line.at("code") == "session-lost";
}

// Sends one request line straight to the daemon and returns all it answers
// before it closes the connection.
std::string askDaemon(const std::string& directory, const std::string& request) {
  int fd = connectToSocketIn(directory);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to the session's socket";
    return {};
  }
  // A daemon that refuses the peer closes at once, maybe before the request
  // is written: that write fails (EPIPE, without a signal), and the answer
  // is empty.
  const ssize_t written = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (written < 0) {
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << std::strerror(errno);
    ::close(fd);
    return {};
  }
  EXPECT_EQ(written, static_cast<ssize_t>(request.size()));
  std::string answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(60000 * timeScale())) != 1) {
      ADD_FAILURE() << "the daemon kept the connection open";
      break;
    }
    char buffer[512];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
    // An attach that is granted keeps the connection: its first line is all.
    if (answer.find('\n') != std::string::npos && answer.find("\"session\"") != std::string::npos) break;
  }
  ::close(fd);
  return answer;
}

// An ack larger than what the daemon has sent counts only for what it has
// sent. The host reads the hello, leaves a reply of 11 MB (more than its
// pipe holds) unread, and acknowledges 1000 lines: the reply the daemon
// holds but has not sent whole stays, and a re-attach that counts only the
// hello gets it.
TEST(SessionBounds, AnAckAboveWhatWasSentKeepsWhatWasNotSent) {
  SessionHost host;
  TempDir dir;
  writeTextFile(dir / "large", std::string(8 << 20, 'l'));
  host.start();
  ASSERT_TRUE(host.next());  // the hello
  host.request(1, {{"operation", "fs"}, {"method", "readFile"}, {"path", dir / "large"}});
  // Time for the daemon to take the whole reply from the agent; the host
  // still reads nothing.
  std::this_thread::sleep_for(1s);
  host.sendRaw("{\"kind\":\"ack\",\"received\":1000}\n");
  // Its answer shows that the daemon has read the ack before it.
  host.request(2, stat(dir.path()));
  EXPECT_EQ(host.replyFor(2).at("kind"), "result");
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
  host.drop();

  auto relay = host.rawAttach(1);
  auto session = firstLine(*relay);
  ASSERT_EQ(session.if_contains("kind") ? session.at("kind") : nullptr, "session") << boost::json::serialize(session);
  // Both replies again, in the order they first came.
  std::set<std::string> replayed;
  for (int i = 0; i < 2; ++i) {
    auto line = relay->readLine(30s * timeScale());
    ASSERT_TRUE(line) << "only " << i << " replies were replayed";
    EXPECT_NE(line->find("\"kind\":\"result\""), std::string::npos) << line->substr(0, 80);
    replayed.insert(line->substr(0, line->find(',')));
  }
  EXPECT_EQ(replayed, (std::set<std::string>{"{\"id\":1", "{\"id\":2"}));
}

// An ack of exactly the lines the host has received whole drops them all,
// the last one included: a re-attach that counts one line fewer is refused.
TEST(SessionBounds, AnAckOfEverythingSentDropsTheLastLineSentToo) {
  SessionHost host;
  TempDir dir;
  host.start();
  ASSERT_TRUE(host.next());
  for (std::uint64_t id = 1; id <= 3; ++id) {
    host.request(id, stat(dir.path()));
    EXPECT_EQ(host.replyFor(id).at("kind"), "result");
  }
  const std::uint64_t acknowledged = host.received();
  ASSERT_EQ(acknowledged, 4u);
  host.ack();
  // Its answer shows that the daemon has read the ack before it.
  host.request(4, stat(dir.path()));
  EXPECT_EQ(host.replyFor(4).at("kind"), "result");
  host.drop();
  auto below = host.rawAttach(acknowledged - 1);
  auto line = firstLine(*below);
  EXPECT_TRUE(isLost(line)) << "line " << acknowledged << " was acknowledged, yet kept: "
                            << boost::json::serialize(line);
  EXPECT_EQ(below->exitCode(60s * timeScale()), 1);
}

// A detached session ends at its linger time even when its agent writes
// nothing meanwhile, its only request a git run that sleeps far longer.
TEST(SessionBounds, ADetachedSessionEndsAtItsLingerTimeWhileGitRuns) {
  SessionHost host;
  TempDir dir;
  host.start({"--linger", "1"});
  ASSERT_TRUE(host.next());
  auto [daemon, agent] = host.pids();
  host.request(1, {{"operation", "git"},
                   {"cwd", dir.path()},
                   {"args", boost::json::array{"-c", "alias.t=!echo $$ >&2; exec sleep 600", "t"}},
                   {"progress", true}});
  auto progress = host.next();
  ASSERT_TRUE(progress && progress->at("kind") == "progress") << "git did not start";
  const pid_t sleeper = std::stoi(base64Decode(std::string(progress->at("value").as_string())));
  host.drop();
  // Far less than the sleep: the linger time, and the agent's end.
  EXPECT_TRUE(awaitGone(agent, 30s)) << "the agent outlived the linger time";
  EXPECT_TRUE(awaitGone(daemon, 30s)) << "the daemon outlived the linger time";
  EXPECT_TRUE(awaitGone(sleeper, 30s)) << "git's sleep outlived the session";
  auto line = host.attach();
  EXPECT_TRUE(isLost(line)) << boost::json::serialize(line);
}

// A token of the right form but not the session's length, sent straight to
// the socket: the session's token with a digit more, or one fewer, is no
// token of the session.
TEST(SessionRefusals, ATokenOfAnotherLengthIsRefused) {
  SessionHost host;
  host.start();
  ASSERT_TRUE(host.next());
  const std::string token = host.token();
  for (const std::string& wrong : {token + "0", token.substr(0, token.size() - 1), token.substr(0, 1)}) {
    SCOPED_TRACE(wrong);
    for (const std::string& request : {"attach " + wrong + " 0\n", "end " + wrong + "\n"}) {
      const std::string answer = askDaemon(host.socketDirectory(), request);
      EXPECT_EQ(answer.rfind(R"({"kind":"error","code":"session-lost")", 0), 0u) << request << answer;
    }
  }
  // The session goes on.
  host.request(1, stat("/"));
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
}

// A sanitizer build's processes log into a directory of root's; another
// user's log into one of its own, whose reports are moved where the run
// looks for them at the end.
class SanitizerLogsFor {
 public:
  SanitizerLogsFor(const std::string& ownDirectory, AgentOptions& options) : own_(ownDirectory) {
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* value = std::getenv(variable);
      if (value == nullptr) continue;
      std::string text = value;
      const auto at = text.find("log_path=");
      if (at == std::string::npos) continue;
      const auto start = at + 9, end = std::min(text.find(':', start), text.size());
      const std::filesystem::path original = text.substr(start, end - start);
      runs_.emplace_back(original.parent_path(), original.filename().string());
      text.replace(start, end - start, own_ + "/" + original.filename().string());
      options.env[variable] = text;
    }
  }
  ~SanitizerLogsFor() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(own_, ec))
      for (const auto& [directory, prefix] : runs_)
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
          std::filesystem::copy_file(entry.path(), directory / entry.path().filename(), ec);
  }

 private:
  std::string own_;
  std::vector<std::pair<std::filesystem::path, std::string>> runs_;
};

// A session of another user (65534, as root may start one) closes root's
// connection without a byte, even with the right token.
TEST(SessionRefusals, AConnectionFromAnotherUserIsClosedUnanswered) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to start a session as another user";
  constexpr uid_t kOther = 65534;
  TempDir root;
  ASSERT_EQ(::chown(root.path().c_str(), kOther, kOther), 0);
  // Copies that the other user can run wherever the build lies (a checkout
  // under /root, say).
  namespace sfs = std::filesystem;
  const std::string sessionCopy = root / "korvel-session", agentCopy = root / "korvel-remote-helper";
  sfs::copy_file(sessionExecutable(), sessionCopy);
  sfs::copy_file(agentExecutable(), agentCopy);
  for (const auto& program : {sessionCopy, agentCopy}) sfs::permissions(program, sfs::perms(0755));
  AgentOptions options{.env = {{"TMPDIR", root.path()}, {"HOME", root.path()}, {"XDG_RUNTIME_DIR", std::nullopt}},
                       .executable = sessionCopy,
                       .arguments = {"new", "--agent", agentCopy}};
  options.user = kOther;
  SanitizerLogsFor logs(root.path(), options);
  AgentProcess relay(options);
  auto session = firstLine(relay);
  ASSERT_EQ(session.if_contains("kind") ? session.at("kind") : nullptr, "session")
      << boost::json::serialize(session) << relay.stderrText();
  const std::string token(session.at("session").as_string());
  const std::string directory = root / ("korvel-" + std::to_string(kOther));

  for (const std::string& request : {std::string("info\n"), "attach " + token + " 0\n", "end " + token + "\n"}) {
    SCOPED_TRACE(request);
    EXPECT_EQ(askDaemon(directory, request), "");
  }
  // Its own user's host was not disturbed.
  EXPECT_EQ(relay.hello().at("kind"), "hello");
  relay.request(1, stat("/"));
  auto reply = relay.replyFor(1, nullptr, 30s * timeScale());
  EXPECT_EQ(reply.at("kind"), "result");
  relay.send("{\"kind\":\"end\"}\n");
  EXPECT_EQ(relay.exitCode(60s * timeScale()), 0);
}

}  // namespace
}  // namespace korvel::test
