// A stop signal the agent was started with ignored (as nohup leaves SIGHUP)
// stays ignored: the agent neither ends by it nor stops reading.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

// The test itself may run under nohup or in a shell's background, which
// would have its agents ignore SIGHUP or SIGINT; the test decides that.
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

TEST(IgnoredStopSignal, ASigHupIgnoredAtStartStaysIgnored) {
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

}  // namespace
}  // namespace korvel::test
