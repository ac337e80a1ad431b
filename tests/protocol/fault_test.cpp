// Faults from outside the agent: a host that stops reading, a full file
// system, a git killed by someone else.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>

#include "fs_fixture.hpp"
#include "process_table.hpp"

namespace korvel::test {
namespace {

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Faults, HostClosingStandardOutputDoesNotStopTheAgent) {
  TempDir dir;
  AgentProcess agent;
  agent.hello();
  // Replies of several MiB each, so the agent is in the middle of writing
  // when the host goes away; a git run writing progress meanwhile.
  writeTextFile(dir / "big", randomBytes(4 << 20, 1));
  std::uint64_t id = 1;
  for (; id <= 16; ++id) agent.request(id, fsRequest("readFile", {{"path", dir / "big"}}));
  agent.request(id++, gitRequest(dir.path(), {"-c", "alias.talk=!for i in 1 2 3 4 5; do echo $i >&2; sleep 0.1; done",
                                              "talk"},
                                 {{"progress", true}}));
  ASSERT_TRUE(agent.readLine());
  agent.closeOutput();

  // Requests sent after the host stopped reading are still served.
  const int kLate = 40;
  for (int i = 0; i < kLate; ++i)
    agent.request(id++, fsRequest("writeFile", {{"path", dir / ("late-" + std::to_string(i))},
                                                {"data", base64Encode("late " + std::to_string(i))}}));
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(std::chrono::seconds(120)), 0);
  for (int i = 0; i < kLate; ++i) EXPECT_EQ(readTextFile(dir / ("late-" + std::to_string(i))), "late " + std::to_string(i));
}

TEST(Faults, WriteFileOnAFullFileSystemReportsTheErrorAndKeepsWhatWasWritten) {
  TempDir dir;
  SmallFileSystem small(dir / "small");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.why() << "); full file system not tested";

  AgentProcess agent;
  const std::string expectedMessage = std::string(std::strerror(ENOSPC)) + " (os error " + std::to_string(ENOSPC) + ")";
  const std::string data = randomBytes(1 << 20, 2);
  const std::string path = dir / "small/big";
  auto reply = agent.call(1, fsRequest("writeFile", {{"path", path}, {"data", base64Encode(data)}}));
  EXPECT_TRUE(isError(reply, "EIO", expectedMessage));
  std::string kept = readTextFile(path);
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), data.size());
  EXPECT_TRUE(kept == data.substr(0, kept.size())) << "the file does not hold a prefix of the data";

  // With the space taken, a second file gets nothing, and says so.
  reply = agent.call(2, fsRequest("writeFile", {{"path", dir / "small/second"}, {"data", base64Encode(data)}}));
  EXPECT_TRUE(isError(reply, "EIO", expectedMessage));

  // Space freed, the same agent writes again.
  EXPECT_TRUE(isNullResult(agent.call(3, fsRequest("rm", {{"path", path}}))));
  EXPECT_TRUE(isNullResult(agent.call(4, fsRequest("writeFile", {{"path", path}, {"data", base64Encode("fits")}}))));
  EXPECT_EQ(readTextFile(path), "fits");
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

TEST(Faults, GitKilledFromOutsideAnswersExitCodeOne) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Dispositions pass from the test through the agent to git; one started
  // under nohup would ignore SIGHUP, so the test sets the defaults itself.
  struct DefaultActions {
    DefaultActions() {
      hup = ::signal(SIGHUP, SIG_DFL);
      term = ::signal(SIGTERM, SIG_DFL);
    }
    ~DefaultActions() {
      ::signal(SIGHUP, hup);
      ::signal(SIGTERM, term);
    }
    void (*hup)(int);
    void (*term)(int);
  } defaults;
  AgentProcess agent;
  agent.hello();
  std::uint64_t id = 1;
  for (int sig : {SIGKILL, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Opening a FIFO without a writer blocks git itself, with no child of
    // its own that could keep the pipes open.
    agent.request(id, gitRequest(dir.path(), {"config", "--file", dir / "fifo", "--list"}));
    pid_t git = gitChildOf(agent.pid());
    ASSERT_NE(git, 0);
    ASSERT_EQ(::kill(git, sig), 0);
    auto reply = agent.replyFor(id++);
    ASSERT_EQ(textOf(reply, "kind"), "result") << boost::json::serialize(reply);
    EXPECT_EQ(reply.at("value").at("exitCode"), 1);
  }
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
