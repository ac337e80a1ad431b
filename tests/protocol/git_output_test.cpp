// git's output: the limit on what is kept of both streams together, and
// standard error streamed as progress events.
#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

constexpr const char* kTooLarge = "output-too-large: Git output exceeded the size limit";

// Writes `out` bytes "o" to standard output, then `err` bytes "e" to
// standard error.
std::string writeBoth(std::uint64_t out, std::uint64_t err) {
  return "head -c " + std::to_string(out) + " /dev/zero | tr '\\0' o; head -c " + std::to_string(err) +
         " /dev/zero | tr '\\0' e >&2";
}

TEST(GitOutput, BothStreamsTogetherAreKeptUpToTheLimit) {
  GitRepo repo;
  AgentProcess agent;
  struct Case {
    std::optional<std::uint64_t> limit;  // nullopt: the default
    std::uint64_t out, err;
    bool kept;
  };
  const Case cases[] = {
      {1024, 1024, 0, true},   {1024, 1000, 24, true},  {1024, 0, 1024, true},
      {1024, 1025, 0, false},  {1024, 1000, 25, false}, {1024, 0, 1025, false},
      {std::nullopt, 67108864, 0, true},  // the largest reply still fits one line
      {std::nullopt, 67108864, 1, false},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.out) + "+" + std::to_string(c.err));
    boost::json::object members;
    if (c.limit) members["maxOutputBytes"] = *c.limit;
    auto reply = agent.call(id++, gitRequest(repo.path(), shellArgs(writeBoth(c.out, c.err)), members));
    if (!c.kept) {
      EXPECT_EQ(errorOf(reply), kTooLarge);
      continue;
    }
    EXPECT_EQ(stdoutOf(reply), std::string(c.out, 'o'));
    EXPECT_EQ(stderrOf(reply), std::string(c.err, 'e'));
  }
}

TEST(GitOutput, ProgressStreamsStandardErrorBeforeTheReplyOnlyWhenAsked) {
  GitRepo repo;
  AgentProcess agent;
  // About 100 KB of standard error, so it arrives in many reads.
  const std::string command = "printf out; seq 1 20000 >&2";
  struct Case {
    const char* progress;  // JSON text of the member, or nullptr for none
    bool streamed;
  };
  const Case cases[] = {{"true", true}, {nullptr, false}, {"false", false}, {"\"true\"", false}, {"1", false}};
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress ? c.progress : "absent");
    boost::json::object members;
    if (c.progress) members["progress"] = boost::json::parse(c.progress);
    agent.request(id, gitRequest(repo.path(), shellArgs(command), members));
    std::vector<boost::json::object> events;
    auto reply = agent.replyFor(id++, &events);
    EXPECT_EQ(stdoutOf(reply), "out");
    std::string streamed;
    for (const auto& e : events) {
      auto chunk = base64Decode(std::string(e.at("value").as_string()));
      EXPECT_GE(chunk.size(), 1u);
      EXPECT_LE(chunk.size(), 8192u);
      streamed += chunk;
    }
    // Events arriving after the reply would be missing here.
    EXPECT_EQ(streamed, c.streamed ? stderrOf(reply) : "");
  }
}

TEST(GitOutput, NoChunkIsStreamedFromTheOneThatCrossesTheLimitOn) {
  GitRepo repo;
  TempDir scratch;
  AgentProcess agent;
  agent.hello();
  // 1000 bytes, then, once the test has seen them streamed, 100 bytes that
  // cross the limit of 1024 and 10 more.
  const std::string go = scratch / "go";
  const std::string command = R"(printf %1000s a >&2; i=0; while [ ! -e ")" + go +
                              R"(" ] && [ $i -lt 2000 ]; do sleep 0.01; i=$((i+1)); done; )"
                              R"(printf %100s b >&2; printf %10s c >&2; sleep 5)";
  agent.request(1, gitRequest(repo.path(), shellArgs(command), {{"progress", true}, {"maxOutputBytes", 1024}}));
  std::string streamed;
  while (streamed.size() < 1000) {
    auto line = agent.readJson();
    if (!line.is_object() || line.at("kind") != "progress") {
      ADD_FAILURE() << "expected a progress event, got " << boost::json::serialize(line);
      return;
    }
    streamed += base64Decode(std::string(line.at("value").as_string()));
  }
  EXPECT_EQ(streamed, std::string(999, ' ') + "a");
  writeTextFile(go, "");
  std::vector<boost::json::object> later;
  EXPECT_EQ(errorOf(agent.replyFor(1, &later)), kTooLarge);
  EXPECT_TRUE(later.empty());
}

TEST(GitOutput, StdoutFileWritesAtTheHandlesPositionAndOnlyStandardErrorCounts) {
  GitRepo repo;
  TempDir scratch;
  AgentProcess agent;
  const std::string file = scratch / "out";
  writeTextFile(file, "head:");
  auto opened = agent.call(1, {{"operation", "fs"}, {"method", "open"}, {"path", file}, {"read", true}, {"write", true}});
  ASSERT_EQ(opened.at("kind"), "result") << errorOf(opened);
  auto handle = opened.at("value").to_number<std::uint64_t>();
  // Reading to the end leaves the handle's position after "head:".
  ASSERT_EQ(agent.call(2, {{"operation", "fs"}, {"method", "handle-readFile"}, {"handle", handle}}).at("kind"), "result");
  const int descriptors = descriptorCount(agent.pid());

  // 2000 bytes to the file do not count against a limit of 1024.
  boost::json::object members{{"stdoutFile", handle}, {"maxOutputBytes", 1024}};
  auto reply = agent.call(3, gitRequest(repo.path(), shellArgs("head -c 2000 /dev/zero | tr '\\0' b; printf err >&2"), members));
  EXPECT_EQ(stdoutOf(reply), "");
  EXPECT_EQ(stderrOf(reply), "err");
  reply = agent.call(4, gitRequest(repo.path(), shellArgs("printf more"), members));
  EXPECT_EQ(stdoutOf(reply), "");

  // The handle stays open, its position moved on by what git wrote.
  auto written = agent.call(5, {{"operation", "fs"}, {"method", "handle-writeFile"}, {"handle", handle}, {"data", base64Encode("!")}});
  EXPECT_EQ(written.at("kind"), "result") << errorOf(written);
  EXPECT_EQ(readTextFile(file), "head:" + std::string(2000, 'b') + "more!");
  // The duplicate given to git was closed with the run.
  EXPECT_EQ(descriptorCount(agent.pid()), descriptors);
}

}  // namespace
}  // namespace korvel::test
