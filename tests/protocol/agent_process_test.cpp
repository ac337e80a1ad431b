// The harness every protocol test drives the agent through: an agent that
// stops taking part fails the test that waits on it, within a bound,
// instead of holding the test for ever.
#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "agent_process.hpp"

namespace korvel::test {
namespace {

// An agent that takes none of its input (stopped, here) while the test
// writes more than any pipe holds.
TEST(AgentProcessHarness, ASendTheAgentTakesNothingOfFailsTheTestInsteadOfHangingIt) {
  AgentOptions options;
  options.inputPatience = std::chrono::seconds(1);
  AgentProcess agent(options);
  agent.hello();
  ASSERT_EQ(::kill(agent.pid(), SIGSTOP), 0);
  const std::string blanks(std::size_t{16} << 20, ' ');
  EXPECT_NONFATAL_FAILURE(agent.send(blanks), "the agent took none of its input");
  ASSERT_EQ(::kill(agent.pid(), SIGCONT), 0);
  // Going on, it reads what it was given and ends at the end of its input.
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
