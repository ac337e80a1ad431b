// A cancel that arrives before git has been started means git is never
// started: not started and killed at once, not started at all.
#include <chrono>
#include <string>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"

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
  // Sent alone, the request does try to start git.
  agent.request(1, gitRequest(repo.path(), {"status"}, {{"stdin", base64Encode(std::string(4 << 20, 'x'))}}));
  EXPECT_EQ(errorOf(agent.replyFor(1)), "git-not-found: Git is not installed");

  // The cancel follows the request in the same write, so the agent reads it
  // microseconds after it has started the request's worker, while that
  // worker still validates the request and decodes tens of MiB of input,
  // which takes milliseconds: the cancel comes before git's start, whichever
  // of the worker's checks sees it.
  boost::json::object request = gitRequest(repo.path(), {"status"}, {{"stdin", base64Encode(std::string(64 << 20, 'x'))}});
  request["kind"] = "request";
  request["id"] = 2;
  const boost::json::object cancel{{"kind", "cancel"}, {"id", 2}};
  agent.send(boost::json::serialize(request) + "\n" + boost::json::serialize(cancel) + "\n");
  EXPECT_EQ(errorOf(agent.replyFor(2, nullptr, std::chrono::seconds(120))), "aborted: Git operation was aborted");

  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
