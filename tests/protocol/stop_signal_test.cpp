// SIGTERM, SIGHUP and SIGINT end the agent in bounded time, even when its
// host keeps standard output open and reads no more: the replies that cannot
// be written are given up, no git group outlives the agent, and a second
// signal ends it at once, by that second signal.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "agent_process.hpp"
#include "fs_fixture.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr int kStopSignals[] = {SIGTERM, SIGHUP, SIGINT};

// One started under nohup, or in the background of a shell, would have the
// agent ignore SIGHUP or SIGINT: the test sets the defaults the agent
// inherits.
class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) previous_[i] = ::signal(kStopSignals[i], SIG_DFL);
    writeTextFile(dir_ / "large", std::string(std::size_t{8} << 20, 'r'));
  }
  void TearDown() override {
    for (int i = 0; i < 3; ++i) ::signal(kStopSignals[i], previous_[i]);
  }

  // A git run whose group holds two sleeps besides git and its shell, and
  // three reads of 8 MiB whose replies fill standard output, which the test
  // never reads: a reply is then stuck in the middle of its line. Answers
  // git's pid, its group's number.
  pid_t startStuckRequests(AgentProcess& agent) {
    agent.hello();
    agent.request(1, gitRequest(repo_.path(), shellArgs("sleep 300 & sleep 300 & wait")));
    pid_t git = gitChildOf(agent.pid());
    EXPECT_NE(git, 0);
    EXPECT_TRUE(eventually([&] { return livingGroupMembers(git).size() >= 4; })) << describe(livingGroupMembers(git));
    for (std::uint64_t id = 2; id <= 4; ++id) agent.request(id, fsRequest("readFile", {{"path", dir_ / "large"}}));
    EXPECT_TRUE(agent.outputPending(60s * timeScale()));
    return git;
  }

  // The signal that ended the agent, or 0 when it did not end by one within
  // the bound.
  static int endingSignal(AgentProcess& agent) {
    auto status = agent.wait(30s * timeScale());
    if (!status) return 0;
    return WIFSIGNALED(*status) ? WTERMSIG(*status) : 0;
  }

  // What reached the pipe: whole lines, at most the last one cut short
  // (which readLine never answers).
  static void expectWholeLines(AgentProcess& agent) {
    while (auto line = agent.readLine(1s)) {
      boost::system::error_code error;
      auto value = boost::json::parse(*line, error);
      EXPECT_FALSE(error) << line->substr(0, 200);
      EXPECT_TRUE(value.is_object()) << line->substr(0, 200);
    }
  }

  TempDir dir_;
  GitRepo repo_;

 private:
  void (*previous_[3])(int) = {};
};

TEST_F(StopSignals, AHostThatStoppedReadingHoldsTheAgentOnlyBriefly) {
  for (int signal : kStopSignals) {
    SCOPED_TRACE(strsignal(signal));
    AgentProcess agent;
    pid_t git = startStuckRequests(agent);
    ASSERT_EQ(::kill(agent.pid(), signal), 0);
    EXPECT_EQ(endingSignal(agent), signal);
    EXPECT_TRUE(eventually([&] { return livingGroupMembers(git).empty(); })) << describe(livingGroupMembers(git));
    expectWholeLines(agent);
  }
}

TEST_F(StopSignals, ASecondSignalEndsTheAgentAtOnceBySecondSignal) {
  // The agent waits for the stuck output for 2 s after the first signal;
  // a test slowed down so far that the second comes later starts again.
  for (int attempt = 0;; ++attempt) {
    AgentProcess agent;
    pid_t git = startStuckRequests(agent);
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(::kill(agent.pid(), SIGINT), 0);
    const int ended = endingSignal(agent);
    EXPECT_TRUE(eventually([&] { return livingGroupMembers(git).empty(); })) << describe(livingGroupMembers(git));
    if (ended == SIGTERM && attempt < 3) continue;
    EXPECT_EQ(ended, SIGINT);
    expectWholeLines(agent);
    break;
  }
}

// A signal does not wait out the grace that the end of input gives a FIFO:
// the read is cut short at once, answered, and the agent ends by the signal.
TEST_F(StopSignals, AFifoWaitIsCutAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  AgentProcess agent;
  agent.hello();
  agent.request(1, fsRequest("readFile", {{"path", dir_ / "fifo"}}));
  EXPECT_FALSE(agent.readLine(300ms));
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
  auto reply = agent.replyFor(1, nullptr, 30s);
  EXPECT_TRUE(isError(reply, "EIO"));
  EXPECT_TRUE(isSystemErrorMessage(textOf(reply, "message"), EINTR)) << textOf(reply, "message");
  // The end of input would have waited 5 s for a writer.
  if (timeScale() == 1) {
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 4s);
  }
  EXPECT_EQ(endingSignal(agent), SIGTERM);
}

}  // namespace
}  // namespace korvel::test
