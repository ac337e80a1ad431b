// A cancel that arrives before git has been started means git is never
// started: not started and killed at once, not started at all.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"
#include "process_table.hpp"

namespace korvel::test {
namespace {

TEST(GitRun, CancelledBeforeGitStartsNeverStartsGit) {
  GitRepo repo;
  TempDir emptyPath;
  // Without git on its PATH, the agent's attempt to start git is what the
  // host sees: "git-not-found". Were git there, a start killed at once would
  // leave no trace to tell it from no start.
  AgentProcess agent({.env = {{"PATH", emptyPath.path()}}});
  agent.hello();
  // Sent alone, the request does try to start git. Its input, large enough
  // for the agent's cache of large blocks, also starts that cache's thread
  // now rather than during the run below.
  agent.request(1, gitRequest(repo.path(), {"status"}, {{"stdin", base64Encode(std::string(4 << 20, 'x'))}}));
  EXPECT_EQ(errorOf(agent.replyFor(1)), "git-not-found: Git is not installed");

  // Its worker thread ends a moment after the reply; the threads the agent
  // keeps (and a sanitizer's) are what stays.
  std::size_t idle = threadCount(agent.pid());
  const auto settleBound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int same = 0; same < 5 && std::chrono::steady_clock::now() < settleBound;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = threadCount(agent.pid());
    same = now == idle ? same + 1 : 0;
    idle = now;
  }

  // Decoding tens of MiB of input holds up the start of git. The cancel is
  // sent once the request's worker thread runs, while it decodes.
  agent.request(2, gitRequest(repo.path(), {"status"}, {{"stdin", base64Encode(std::string(64 << 20, 'x'))}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (threadCount(agent.pid()) <= idle && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();  // the worker may live a few ms only: look again at once
  agent.cancel(2);
  EXPECT_EQ(errorOf(agent.replyFor(2, nullptr, std::chrono::seconds(120))), "aborted: Git operation was aborted");

  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
