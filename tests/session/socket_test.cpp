// The session socket as another local user, a killed or stopped daemon, a
// directory that vanishes and a daemon out of descriptors meet it: nothing
// reaches another user's listener, nothing hangs, nothing is left behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "probes.hpp"
#include "session_host.hpp"

namespace korvel::test {
namespace {

constexpr uid_t kOtherUid = 65534;  // nobody

// The one socket in the host's socket directory: the session's.
std::string sessionSocketName(SessionHost& host) {
  std::string name;
  for (const auto& entry : std::filesystem::directory_iterator(host.socketDirectory()))
    name = entry.path().filename().string();
  return name;
}

// A listener of another user, bound in a directory of that user's own under
// /tmp, as another local user would set one up. The child that holds it
// reports on a pipe: "R" once it listens, "C" for each connection it takes,
// then the bytes that came on it. Only root can become another user; where
// the tests are not root, running() is false.
class OtherUsersListener {
 public:
  // listen false: bound, then closed, as a socket whose listener is gone.
  OtherUsersListener(const std::string& name, bool listen = true) {
    char dirTemplate[] = "/tmp/korvel-other-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr) return;
    dir_ = dirTemplate;
    path_ = dir_ + "/" + name;
    if (::chown(dir_.c_str(), kOtherUid, kOtherUid) != 0) return;
    int report[2];
    if (!openPipe(report)) return;
    const std::string path = path_;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the test process may run threads.
      ::close(report[0]);
      if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(4);
      if (!listen) {
        ::close(fd);
        [[maybe_unused]] ssize_t ignored = ::write(report[1], "R", 1);
        ::_exit(0);
      }
      if (::listen(fd, 64) != 0) ::_exit(5);
      [[maybe_unused]] ssize_t ignored = ::write(report[1], "R", 1);
      for (;;) {
        int connection = ::accept(fd, nullptr, nullptr);
        if (connection < 0) continue;
        ignored = ::write(report[1], "C", 1);
        char buffer[512];
        pollfd p{connection, POLLIN, 0};
        // What a relay sends, it sends at once.
        while (::poll(&p, 1, 500) == 1) {
          ssize_t n = ::read(connection, buffer, sizeof buffer);
          if (n <= 0) break;
          ignored = ::write(report[1], buffer, static_cast<std::size_t>(n));
        }
        ::close(connection);
      }
    }
    ::close(report[1]);
    report_ = report[0];
    if (pid_ < 0) return;
    pollfd p{report_, POLLIN, 0};
    char ready = 0;
    running_ = ::poll(&p, 1, 30000) == 1 && ::read(report_, &ready, 1) == 1 && ready == 'R';
  }

  ~OtherUsersListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  bool running() const { return running_; }
  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // What the child has reported since it listened.
  std::string received() {
    std::string text;
    char buffer[512];
    pollfd p{report_, POLLIN, 0};
    while (::poll(&p, 1, 200) == 1) {
      ssize_t n = ::read(report_, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  std::string dir_;
  std::string path_;
  pid_t pid_ = -1;
  int report_ = -1;
  bool running_ = false;
};

#define SKIP_UNLESS_RUNNING(listener)                                                               \
  if (!(listener).running())                                                                        \
  GTEST_SKIP() << "uid " << ::getuid() << " cannot run a listener as uid " << kOtherUid << " here"

TEST(SessionSocket, AListenerOfAnotherUserGetsNothing) {
  SessionHost host;
  host.start();
  host.next();
  const std::string name = sessionSocketName(host);
  OtherUsersListener other(name);
  SKIP_UNLESS_RUNNING(other);
  // Its socket under the session's name (only root can put it there): the
  // relay, end and list connect, see another uid and send nothing.
  const std::string own = host.socketDirectory() + "/" + name;
  ASSERT_EQ(::rename(own.c_str(), (own + ".aside").c_str()), 0);
  ASSERT_EQ(::link(other.path().c_str(), own.c_str()), 0);
  const std::string says = "refusing the session socket " + own + ": its listener runs as uid " +
                           std::to_string(kOtherUid) + ", not uid " + std::to_string(::getuid());
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"attach", host.token(), "1"}, {"end", host.token()}, {"list"}}) {
    auto result = host.command(arguments);
    EXPECT_EQ(result.status, 1) << arguments[0];
    EXPECT_NE(result.err.find(says), std::string::npos) << arguments[0] << ": " << result.err;
    EXPECT_EQ(result.out, "") << arguments[0];
  }
  const std::string got = other.received();
  EXPECT_EQ(got.find_first_not_of('C'), std::string::npos) << "another user received: " << got;
  // Put back, the session is unharmed.
  ASSERT_EQ(::unlink(own.c_str()), 0);
  ASSERT_EQ(::rename((own + ".aside").c_str(), own.c_str()), 0);
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
}

TEST(SessionSocket, ADirectorySwappedForALinkAfterItsCheckLeadsNowhere) {
  SessionHost host;
  host.start();
  host.next();
  OtherUsersListener other(sessionSocketName(host));
  SKIP_UNLESS_RUNNING(other);
  // Another user flips the socket directory's path between the real one and
  // a link to theirs, as fast as they can, while the host attaches.
  const std::string dir = host.socketDirectory(), aside = dir + ".real";
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    while (!stop) {
      if (::rename(dir.c_str(), aside.c_str()) != 0) continue;
      ::symlink(other.dir().c_str(), dir.c_str());
      ::unlink(dir.c_str());
      ::rename(aside.c_str(), dir.c_str());
    }
  });
  int attached = 0;
  for (int i = 0; i < 100; ++i) {
    auto result = host.command({"attach", host.token(), "1"});
    if (result.out.starts_with(R"({"kind":"session")")) ++attached;
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(other.received(), "") << "another user's listener was reached";
  std::cout << attached << " of 100 attaches reached the session while the path flipped\n";
  EXPECT_EQ(host.attach().at("kind"), "session");
}

TEST(SessionSocket, ADeadDaemonsSocketGoesWithTheNextListOrNew) {
  for (const std::string next : {"list", "new"}) {
    SessionHost host;
    host.start();
    host.next();
    auto [daemon, agent] = host.pids();
    const std::string dead = host.socketDirectory() + "/" + sessionSocketName(host);
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);
    ASSERT_TRUE(awaitGone(daemon));
    ASSERT_TRUE(awaitGone(agent));
    host.drop();
    ASSERT_TRUE(std::filesystem::exists(dead)) << next;
    if (next == "list") {
      auto listed = host.command({"list"});
      EXPECT_EQ(listed.status, 0) << listed.err;
      EXPECT_EQ(listed.out, "");
      EXPECT_FALSE(std::filesystem::exists(host.socketDirectory())) << "an empty directory was left";
    } else {
      EXPECT_EQ(host.start().at("kind"), "session");
      EXPECT_FALSE(std::filesystem::exists(dead));
      int sockets = 0;
      for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(host.socketDirectory())) ++sockets;
      EXPECT_EQ(sockets, 1) << "only the new session's socket";
    }
  }
}

TEST(SessionSocket, OnlyThisUsersDeadSocketsAreRemoved) {
  SessionHost host;
  host.start();
  host.next();
  const std::string dir = host.socketDirectory();
  // A file with a socket's name refuses a connection as a dead socket does.
  writeTextFile(dir + "/korvel-000000000000000000000000.sock", "");
  OtherUsersListener gone("korvel-111111111111111111111111.sock", false);
  SKIP_UNLESS_RUNNING(gone);
  ASSERT_EQ(::link(gone.path().c_str(), (dir + "/korvel-111111111111111111111111.sock").c_str()), 0);
  auto listed = host.command({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("\"session\":\"" + host.token() + "\""), std::string::npos) << listed.out;
  EXPECT_TRUE(std::filesystem::exists(dir + "/korvel-000000000000000000000000.sock"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/korvel-111111111111111111111111.sock"));
}

TEST(SessionSocket, AStoppedDaemonIsReportedNotWaitedFor) {
  SessionHost host;
  host.start();
  host.next();
  auto [daemon, agent] = host.pids();
  const std::string socket = host.socketDirectory() + "/" + sessionSocketName(host);
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  auto listed = host.command({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, R"({"daemon":)" + std::to_string(daemon) + R"(,"socket":")" + socket +
                            R"(","state":"not answering"})" "\n");
  auto ended = host.command({"end", host.token()});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_NE(ended.err.find("the session's daemon (pid " + std::to_string(daemon) + ") is not answering"),
            std::string::npos)
      << ended.err;
  // Going on, the daemon finds the end request waiting, and ends.
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  EXPECT_FALSE(host.next());
  EXPECT_TRUE(awaitGone(agent));
  EXPECT_TRUE(awaitGone(daemon));
}

// A test's host, as it goes, ends every session of its socket directory: one
// that no start of its own made, and one whose daemon does not answer (here
// stopped), which it kills. No daemon or agent outlives the test.
TEST(SessionSocket, AHostThatGoesLeavesNoSessionRunning) {
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "a stopped daemon" : "a session started by a new command");
    pid_t daemon = 0, agent = 0;
    {
      SessionHost host;
      if (stopped) {
        host.start();
        ASSERT_TRUE(host.next());
      } else {
        ASSERT_EQ(host.command({"new", "--agent", agentExecutable()}).status, 0);
      }
      std::tie(daemon, agent) = host.pids();
      ASSERT_GT(daemon, 0);
      ASSERT_GT(agent, 0);
      if (stopped) {
        ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
      }
    }
    const bool gone = awaitGone(daemon, std::chrono::seconds(30)) && awaitGone(agent, std::chrono::seconds(30));
    if (!gone) ::kill(daemon, SIGKILL);
    EXPECT_TRUE(gone) << "daemon " << daemon << " or agent " << agent << " outlived its host";
  }
}

// Without a session to name, pids throws instead of answering -1, which
// kill(2) takes for every process the test may signal.
TEST(SessionSocket, NoSessionHasNoPids) {
  SessionHost host;
  EXPECT_THROW(host.pids(), std::runtime_error);
}

TEST(SessionSocket, ANewSessionOutlivesTheLastOnesEndRemovingTheDirectory) {
  SessionHost host;
  const std::string dir = host.socketDirectory();
  // Every session here ends at its relay's drop and removes the directory,
  // as the next one starts; and another end removes it whenever it is empty.
  std::atomic<bool> stop{false};
  // The remover pauses between removals, a little longer than a start
  // takes from its mkdir to its bind: a remover that spins would win every
  // race for as long as it runs, more so against an emulated korvel-session,
  // and the directory still vanishes under the starts again and again.
  const auto pause = std::chrono::microseconds(100) * timeScale();
  std::thread remover([&] {
    while (!stop) {
      ::rmdir(dir.c_str());
      std::this_thread::sleep_for(pause);
    }
  });
  for (int i = 0; i < 20; ++i) {
    auto result = host.command({"new", "--agent", agentExecutable(), "--linger", "0"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(R"({"kind":"session")")) << result.out << result.err;
  }
  stop = true;
  remover.join();
}

TEST(SessionSocket, ADaemonOutOfDescriptorsNeitherSpinsNorShutsOutAnAttach) {
  SessionHost host;
  host.start({}, {{RLIMIT_NOFILE, 64}});
  host.next();
  auto [daemon, agent] = host.pids();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s",
                (host.socketDirectory() + "/" + sessionSocketName(host)).c_str());
  // Far more connections that say nothing than the daemon has descriptors.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) silent.push_back(fd);
    else ::close(fd);
  }
  EXPECT_GT(silent.size(), 64u);
  const double before = cpuSeconds(daemon);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double used = cpuSeconds(daemon) - before;
  ASSERT_GE(before, 0) << "ps cannot tell the daemon's CPU time";
  EXPECT_LT(used, 1.5) << "the daemon spun at its descriptor limit";
  // A real attach gets through meanwhile.
  host.drop();
  EXPECT_EQ(host.attach().at("kind"), "session");
  host.request(1, {{"operation", "fs"}, {"method", "stat"}, {"path", "/"}});
  EXPECT_EQ(host.replyFor(1).at("kind"), "result");
  for (int fd : silent) ::close(fd);
}

}  // namespace
}  // namespace korvel::test
