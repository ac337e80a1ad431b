// Routing errors: which message wins for which malformed request.
#include <gtest/gtest.h>

#include <thread>

#include "agent_process.hpp"

namespace korvel::test {
namespace {

TEST(Routing, AnswersEachMalformedRequestWithItsError) {
  struct Case {
    const char* members;  // JSON members after "kind" and "id"
    const char* message;
  };
  // The rows fix the order of the checks. For "chmod", a missing path is reported first, then a
  // relative one, and only with "/tmp" the unknown method itself. Methods starting with "handle-"
  // are checked for a valid handle, then for an open one. "Handle-stat" with a capital is not
  // among them, so it lacks a path. The handle 18446744073709551615 (2^64 - 1) is still a valid
  // number, just not an open handle.
  const Case cases[] = {
      {R"("operation":"FS")", "Unsupported agent operation"},
      {R"("operation":1)", "Unsupported agent operation"},
      {R"("operation":null)", "Unsupported agent operation"},
      {R"("method":"stat")", "Unsupported agent operation"},
      {R"("operation":"fs")", "Missing string argument"},
      {R"("operation":"fs","method":7)", "Missing string argument"},
      {R"("operation":"fs","method":"chmod","path":"/tmp")", "Unsupported filesystem operation"},
      {R"("operation":"fs","method":"chmod")", "Missing string argument"},
      {R"("operation":"fs","method":"chmod","path":"tmp")", "Choose an absolute path without control characters"},
      {R"("operation":"fs","method":"stat","path":"/a\nb")", "Choose an absolute path without control characters"},
      {R"("operation":"fs","method":"stat","path":"")", "Choose an absolute path without control characters"},
      {R"("operation":"fs","method":"stat","path":["/"])", "Missing string argument"},
      {R"("operation":"fs","method":"handle-close","handle":-1)", "Invalid file handle"},
      {R"("operation":"fs","method":"handle-close","handle":1.5)", "Invalid file handle"},
      {R"("operation":"fs","method":"handle-close","handle":"3")", "Invalid file handle"},
      {R"("operation":"fs","method":"handle-close")", "Invalid file handle"},
      {R"("operation":"fs","method":"handle-close","handle":3)", "Closed file handle"},
      {R"("operation":"fs","method":"handle-truncate","handle":3)", "Closed file handle"},
      {R"("operation":"fs","method":"handle-stat","handle":18446744073709551615)", "Closed file handle"},
      {R"("operation":"fs","method":"Handle-stat","handle":3)", "Missing string argument"},
  };
  // One agent serves all rows, which also shows that none of these errors ends the run.
  AgentProcess agent;
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    // The members are pasted in as raw text, so wrong types reach the agent as written. The \n in
    // "/a\nb" is a JSON escape at this point and becomes a line feed only when parsed, so it does
    // not split the request line.
    agent.send(std::string(R"({"kind":"request","id":)") + std::to_string(id) + "," + c.members + "}\n");
    auto reply = agent.replyFor(id);
    EXPECT_EQ(reply["kind"], "error") << c.members;
    EXPECT_EQ(reply["code"], "EINVAL") << c.members;
    EXPECT_EQ(reply["message"], c.message) << c.members;
    ++id;
  }
}

TEST(Routing, IdsOfFinishedRequestsCanBeUsedAgain) {
  AgentProcess agent;
  for (int round = 0; round < 3; ++round) {
    // Each round uses id 1 again, which works only if the agent has forgotten the request before.
    auto reply = agent.call(1, {{"operation", "x"}});
    EXPECT_EQ(reply["message"], "Unsupported agent operation");
    // The id is unregistered just after the reply is written; give the
    // worker that moment before reusing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

// An unknown handle method is refused only once its handle is known to be
// open, and refusing it leaves the handle open.
TEST(Routing, UnknownMethodOnAnOpenHandleIsUnsupported) {
  AgentProcess agent;
  auto opened = agent.call(1, fsRequest("open", {{"path", "/dev/null"}, {"read", true}}));
  ASSERT_EQ(opened["kind"], "result");
  // Kept as the JSON value of the reply and sent back unchanged, so the test assumes nothing about
  // its number.
  const auto handle = opened["value"];
  auto refused = agent.call(2, fsRequest("handle-truncate", {{"handle", handle}}));
  EXPECT_EQ(refused["message"], "Unsupported file handle operation");
  // Closing succeeds only if the refused request has left the handle open.
  EXPECT_EQ(agent.call(3, fsRequest("handle-close", {{"handle", handle}}))["kind"], "result");
  // The same request as the refused one, but the closed handle is now noticed before the unknown
  // method, so the message differs.
  EXPECT_EQ(agent.call(4, fsRequest("handle-truncate", {{"handle", handle}}))["message"], "Closed file handle");
}

}  // namespace
}  // namespace korvel::test
