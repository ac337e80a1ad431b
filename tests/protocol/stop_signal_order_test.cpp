// Which stop signal the agent takes, and by which it ends: one it was started
// with ignored (as nohup leaves SIGHUP) stays ignored, and when a second stop
// signal follows the first while the agent is still ending, the first one
// decides how it ends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

// The test itself may run under nohup or in a shell's background, which
// would have its agents ignore SIGHUP or SIGINT; these tests decide that.
class DefaultStopSignals {
 public:
  DefaultStopSignals() {
    for (std::size_t i = 0; i < 3; ++i) previous_[i] = ::signal(kSignals[i], SIG_DFL);
  }
  ~DefaultStopSignals() {
    for (std::size_t i = 0; i < 3; ++i) ::signal(kSignals[i], previous_[i]);
  }
  DefaultStopSignals(const DefaultStopSignals&) = delete;
  DefaultStopSignals& operator=(const DefaultStopSignals&) = delete;

 private:
  static constexpr int kSignals[3] = {SIGTERM, SIGHUP, SIGINT};
  void (*previous_[3])(int);
};

TEST(StopSignalOrder, ASigHupIgnoredAtStartStaysIgnored) {
  DefaultStopSignals defaults;
  TempDir dir;
  AgentProcess agent({.shellPrelude = ignoringSignals("HUP")});
  agent.hello();
  ASSERT_EQ(::kill(agent.pid(), SIGHUP), 0);
  // Had the agent taken it, it would have ended by now.
  std::this_thread::sleep_for(200ms);
  auto early = agent.wait(0ms);
  ASSERT_FALSE(early) << "ended by SIGHUP, status " << *early;
  auto reply = agent.call(1, fsRequest("stat", {{"path", dir.path()}}));
  EXPECT_EQ(errorOf(reply), "(result)");
  agent.closeInput();
  auto status = agent.wait(60s * timeScale());
  ASSERT_TRUE(status) << "the agent outlived its input";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
}

// The agent is kept ending by a reply the host does not read yet (8 MiB of
// file, more than the pipe holds); the second signal comes about 100 ms
// after the first, then the host reads, and the agent ends.
TEST(StopSignalOrder, ASecondStopSignalDoesNotReplaceTheFirst) {
  DefaultStopSignals defaults;
  TempDir dir;
  writeTextFile(dir / "large", std::string(8 << 20, 'r'));
  const std::pair<int, int> cases[] = {{SIGTERM, SIGINT}, {SIGINT, SIGTERM}, {SIGHUP, SIGTERM}};
  for (const auto& [first, second] : cases) {
    SCOPED_TRACE(std::string(strsignal(first)) + ", then " + strsignal(second));
    AgentProcess agent;
    agent.hello();
    agent.request(1, fsRequest("readFile", {{"path", dir / "large"}}));
    ASSERT_TRUE(agent.outputPending(60s * timeScale())) << "no reply begun";
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(agent.pid(), first), 0);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::kill(agent.pid(), second), 0);
    std::this_thread::sleep_for(200ms);
    // Whatever the agent still writes is read, so that it can end.
    while (agent.readLine(60s * timeScale())) {
    }
    auto status = agent.wait(60s * timeScale());
    ASSERT_TRUE(status) << "the agent did not end";
    EXPECT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    if (WIFSIGNALED(*status)) {
      EXPECT_EQ(WTERMSIG(*status), first) << "ended by " << strsignal(WTERMSIG(*status));
    }
  }
}

}  // namespace
}  // namespace korvel::test
