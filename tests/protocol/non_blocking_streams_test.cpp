// A host may hand the agent standard streams with O_NONBLOCK set. Reads and
// writes then fail with EAGAIN whenever the pipe is empty or full, which is
// neither an error nor the end of input.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

// A reply four times the agent's pipe buffer fills the pipe while the host
// is not reading; it must still arrive whole, and the next line after it.
TEST(NonBlockingStreams, ReplyLargerThanThePipeReachesASlowReaderWhole) {
  TempDir dir;
  std::string content;
  content.reserve(4 << 20);
  for (std::size_t i = 0; content.size() < (4u << 20); ++i) content += std::to_string(i) + ',';
  writeTextFile(dir / "big", content);

  AgentProcess agent({.nonBlockingStreams = true});
  agent.hello();
  agent.request(1, fsRequest("readFile", {{"path", dir / "big"}}));
  agent.request(2, fsRequest("stat", {{"path", dir / "big"}}));
  std::this_thread::sleep_for(300ms);

  auto big = agent.replyFor(1, nullptr, 20s);
  ASSERT_EQ(big["kind"], "result");
  EXPECT_TRUE(base64Decode(std::string(big.at("value").as_string())) == content);
  auto small = agent.replyFor(2, nullptr, 20s);
  EXPECT_EQ(small["kind"], "result");
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

// Input that is not there yet, at the start of a line or inside one, is
// waited for.
TEST(NonBlockingStreams, InputArrivingLateIsWaitedFor) {
  TempDir dir;
  AgentProcess agent({.nonBlockingStreams = true});
  agent.hello();
  std::this_thread::sleep_for(200ms);
  std::string line = R"({"kind":"request","id":1,"operation":"fs","method":"stat","path":")" + dir.path() + "\"}\n";
  // Checked before each write: writing to an agent that has gone would end
  // this test with SIGPIPE.
  ASSERT_FALSE(agent.wait(0ms)) << "the agent stopped while its input was empty";
  agent.send(line.substr(0, 20));
  std::this_thread::sleep_for(200ms);
  ASSERT_FALSE(agent.wait(0ms)) << "the agent stopped inside a line";
  agent.send(line.substr(20));
  auto reply = agent.replyFor(1, nullptr, 10s);
  EXPECT_EQ(reply["kind"], "result");
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
