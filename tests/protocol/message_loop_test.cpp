// The message loop as the host sees it: what is answered, what ends the run.
#include <gtest/gtest.h>

#include <set>

#include "agent_process.hpp"

namespace korvel::test {
namespace {

// A request every build answers at once, whatever methods exist.
constexpr const char* kUnsupported = R"({"kind":"request","id":5,"operation":"none"})";
// Tests compare it with the whole reply line, so the member order (code, id, kind, message) and
// the id 5 of kUnsupported are part of what is checked.
constexpr const char* kUnsupportedReply =
    R"({"code":"EINVAL","id":5,"kind":"error","message":"Unsupported agent operation"})";

TEST(MessageLoop, LinesThatBreakTheProtocolEndTheRunWithoutReply) {
  // An id must be written as an integer from 1 to 9007199254740991 (2^53 - 1): 9007199254740992 is
  // one too many, and 7.0 and 7e0 are refused although they equal 7. The kind is compared with its
  // case, and a byte order mark before the object already breaks the line.
  const std::string lines[] = {
      "\n",
      "[]\n",
      "{}\n",
      "not json\n",
      R"({"kind":"request","id":0,"operation":"none"})" "\n",
      R"({"kind":"request","id":-1,"operation":"none"})" "\n",
      R"({"kind":"request","id":1.5,"operation":"none"})" "\n",
      R"({"kind":"request","id":7.0,"operation":"none"})" "\n",
      R"({"kind":"request","id":7e0,"operation":"none"})" "\n",
      R"({"kind":"request","id":"7","operation":"none"})" "\n",
      R"({"kind":"request","id":null,"operation":"none"})" "\n",
      R"({"kind":"request","id":9007199254740992,"operation":"none"})" "\n",
      R"({"kind":"Request","id":1,"operation":"none"})" "\n",
      R"({"id":1,"operation":"none"})" "\n",
      R"({"kind":"result","id":1})" "\n",
      "\xEF\xBB\xBF" R"({"kind":"request","id":1,"operation":"none"})" "\n",
  };
  for (const auto& line : lines) {
    // Every line needs an agent of its own, because the one before has ended its run.
    AgentProcess agent;
    agent.hello();
    // The request after the offending line must never be read.
    agent.send(line + kUnsupported + "\n");
    // Breaking the protocol still counts as an orderly end, hence exit code 0 and not a failure
    // status.
    EXPECT_EQ(agent.exitCode(), 0) << line;
    // Had the agent read on, the reply to kUnsupported would turn up here.
    EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(100))) << line;
  }
}

TEST(MessageLoop, AnswersRequestsAndIgnoresUnknownCancels) {
  AgentProcess agent;
  agent.hello();
  // No request 99 exists. The cancel gets no reply of its own, or the first readLine below would
  // return that instead of the answer to request 5.
  agent.send(R"({"kind":"cancel","id":99})" "\n");
  // A carriage return before the line feed is tolerated.
  agent.send(std::string(kUnsupported) + "\r\n");
  EXPECT_EQ(agent.readLine(), kUnsupportedReply);
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(100)));
}

TEST(MessageLoop, LastLineWithoutLineFeedIsProcessed) {
  AgentProcess agent;
  agent.hello();
  // No line feed follows, so only the end of input, closed next, completes this line.
  agent.send(kUnsupported);
  agent.closeInput();
  EXPECT_EQ(agent.readLine(), kUnsupportedReply);
  EXPECT_EQ(agent.exitCode(), 0);
}

TEST(MessageLoop, EchoesIdsExactlyAndUsesTheLastDuplicate) {
  AgentProcess agent;
  agent.hello();
  // 9007199254740991 is the largest id accepted; it must come back digit for digit, not rounded
  // through a floating-point number.
  agent.send(R"({"kind":"request","id":9007199254740991,"operation":1})" "\n");
  EXPECT_EQ(agent.readLine(),
            R"({"code":"EINVAL","id":9007199254740991,"kind":"error","message":"Unsupported agent operation"})");
  // The id appears twice, first 3 and then 4, and the reply carries 4. The unknown member "extra"
  // does no harm.
  agent.send(R"({"id":3,"kind":"request","operation":"x","id":4,"extra":[1,{"a":null}]})" "\n");
  EXPECT_EQ(agent.readLine(), R"({"code":"EINVAL","id":4,"kind":"error","message":"Unsupported agent operation"})");
}

TEST(MessageLoop, AcceptsNestingTo127LevelsAndStopsAt128) {
  // The request object is itself the first level, so nested(127) puts 126 arrays inside it.
  auto nested = [](int levels) {
    return R"({"kind":"request","id":1,"operation":"none","deep":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}\n";
  };
  AgentProcess agent;
  agent.hello();
  agent.send(nested(127));
  EXPECT_TRUE(agent.readLine());
  // The line at 128 levels is followed by a good request, which must stay unanswered.
  agent.send(nested(128) + kUnsupported + "\n");
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(100)));
}

TEST(MessageLoop, LineOver96MiBEndsTheRun) {
  AgentProcess agent;
  agent.hello();
  // Exactly 96 MiB with its line feed is still a line; one byte more is not.
  std::string prefix = R"({"kind":"request","id":1,"operation":"none","pad":")";
  // The 3 stands for the bytes after the padding: closing quote, brace and line feed. With them
  // the line has exactly 96 * 1048576 = 100663296 bytes.
  std::string fits = prefix + std::string(100663296 - prefix.size() - 3, 'x') + "\"}\n";
  ASSERT_EQ(fits.size(), 100663296u);
  agent.send(fits);
  EXPECT_EQ(agent.readLine(),
            R"({"code":"EINVAL","id":1,"kind":"error","message":"Unsupported agent operation"})");
  // Subtracting 2 instead of 3 leaves one more x, which makes 100663297 bytes.
  std::string tooLong = prefix + std::string(100663296 - prefix.size() - 2, 'x') + "\"}\n";
  agent.send(tooLong + kUnsupported + "\n");
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(100)));
}

TEST(MessageLoop, IgnoresCommandLineArguments) {
  // The host may pass anything; the agent takes no arguments. Only a first
  // argument of --version or --help is answered (Startup tests those).
  // Started through a shell so the arguments reach it.
  AgentProcess agent({.executable = "/bin/sh", .arguments = {"-c", "exec " + agentExecutable() + " -x --help"}});
  EXPECT_EQ(agent.hello().at("kind").as_string(), "hello");
}

TEST(MessageLoop, ClosedStandardInputCountsAsEndOfInput) {
  // The shell closes descriptor 0 before exec, so the agent starts without any standard input. It
  // still says hello before it ends.
  AgentProcess agent({.executable = "/bin/sh", .arguments = {"-c", "exec " + agentExecutable() + " <&-"}});
  EXPECT_EQ(agent.hello().at("kind").as_string(), "hello");
  EXPECT_EQ(agent.exitCode(), 0);
}

TEST(MessageLoop, ConcurrentRepliesNeverInterleave) {
  AgentProcess agent;
  agent.hello();
  std::string burst;
  for (int id = 1; id <= 120; ++id)
    burst += R"({"kind":"request","id":)" + std::to_string(id) + R"(,"operation":"x"})" "\n";
  // One write delivers all 120 requests, so that many can be in work at the same time.
  agent.send(burst);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 120; ++i) {
    // Two replies mixed within a line would not parse as JSON here.
    auto reply = agent.readJson().as_object();
    EXPECT_EQ(reply["message"], "Unsupported agent operation");
    seen.insert(reply["id"].to_number<std::uint64_t>());
  }
  // Replies may come in any order, so the set only checks that each id was answered: a duplicate
  // would leave fewer than 120.
  EXPECT_EQ(seen.size(), 120u);
}

// A number whose exponent fits no number type is still a number: the request
// holding it is served, and so is the next one.
TEST(MessageLoop, ServesRequestsHoldingNumbersWithHugeExponents) {
  AgentProcess agent;
  agent.hello();
  // The two literals join into a single number, split only for the width of the source.
  agent.send(R"({"kind":"request","id":5,"operation":"none","x":[0.4e00669999999999999999999999999999999999999999)"
             R"(999999999999999999999999999999999999999999999999999999999999999999999999999969999999006]})"
             "\n");
  EXPECT_EQ(agent.readLine(), kUnsupportedReply);
  // As "mode" it is no integer, so the default applies.
  TempDir dir;
  // The slash binds tighter than the plus, so the path of "d" is complete before it is joined to
  // the JSON text.
  agent.send(R"({"kind":"request","id":7,"operation":"fs","method":"mkdir","path":")" + dir / "d" +
             R"(","mode":1e99999999999999999999})" "\n");
  EXPECT_EQ(agent.replyFor(7)["kind"], "result");
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
