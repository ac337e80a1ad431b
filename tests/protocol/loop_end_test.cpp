// Whatever ends the message loop (end of input, a line that breaks the
// protocol, an id in flight, a 129th request), the requests still running
// complete and are answered: a read of a FIFO whose writer comes soon after
// answers what the writer gave. Only a wait that outlasts the grace after
// the loop's end is cut short, with EIO "Interrupted system call".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "core/sys/unique_fd.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

// How long after the loop's end the writers below come: well inside the
// agent's grace of 5 s, and long enough that an agent which cut its waits
// at the loop's end has done so.
constexpr auto kLateWriter = 500ms;

std::string resultLine(std::uint64_t id, const std::string& content) {
  return R"({"id":)" + std::to_string(id) + R"(,"kind":"result","value":")" + base64Encode(content) + R"("})";
}

class LoopEnd : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }

  void startRead(AgentProcess& agent, std::uint64_t id) {
    agent.request(id, {{"operation", "fs"}, {"method", "readFile"}, {"path", fifo_}});
  }

  // Opens the FIFO for writing once the agent has it open for reading (or
  // waits in that open); -1 when it never does within bound.
  int openWriter(const std::string& path, std::chrono::milliseconds bound = 4s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 || std::chrono::steady_clock::now() >= deadline) return fd;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The late writer of the tests below: gives the FIFO text, then closes.
  void writeAndClose(const std::string& text) {
    int fd = openWriter(fifo_);
    ASSERT_GE(fd, 0) << "the agent never opened the FIFO";
    if (!text.empty()) {
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    ::close(fd);
  }

  // Nothing more comes, and the agent exits 0.
  static void expectCleanEnd(AgentProcess& agent) {
    EXPECT_EQ(agent.exitCode(), 0);
    EXPECT_FALSE(agent.readLine(100ms));
  }

  // Once the loop has ended, the read of the FIFO as request id answers what
  // a late writer gives, and the agent ends cleanly.
  void expectALateWriterAnswered(AgentProcess& agent, std::uint64_t id, const std::string& text) {
    std::this_thread::sleep_for(kLateWriter);
    writeAndClose(text);
    EXPECT_EQ(agent.readLine(), resultLine(id, text));
    expectCleanEnd(agent);
  }

  TempDir dir_;
  std::string fifo_ = dir_ / "fifo";
};

TEST_F(LoopEnd, AReadOfAFifoAfterEndOfInputAnswersWhatALateWriterGives) {
  AgentProcess agent;
  agent.hello();
  startRead(agent, 1);
  agent.closeInput();
  expectALateWriterAnswered(agent, 1, "late reply");
}

TEST_F(LoopEnd, AnIdInFlightEndsTheLoopAndTheRunningReadStillCompletes) {
  AgentProcess agent;
  agent.hello();
  startRead(agent, 5);
  agent.request(5, {{"operation", "x"}});  // in flight: ends the loop
  agent.request(6, {{"operation", "x"}});  // never read
  expectALateWriterAnswered(agent, 5, "payload");
}

// 127 reads, a "stat" that is answered and gone, a 128th read: 128 in flight. The
// next request ends the loop and is never answered, nor is the one after it.
// Each read has a FIFO of its own, which the test holds open for writing
// once the read is there, so that none can end before the loop has; once
// the writers close, all 128 reads see the end of their FIFO.
TEST_F(LoopEnd, A129thRequestEndsTheLoopAndAll128ReadsComplete) {
  AgentProcess agent;
  agent.hello();
  auto fifo = [&](std::uint64_t id) { return dir_ / ("fifo" + std::to_string(id)); };
  auto startOwnRead = [&](std::uint64_t id) {
    ASSERT_EQ(::mkfifo(fifo(id).c_str(), 0600), 0);
    agent.request(id, {{"operation", "fs"}, {"method", "readFile"}, {"path", fifo(id)}});
  };
  for (std::uint64_t id = 1; id <= 127; ++id) startOwnRead(id);
  agent.request(200, {{"operation", "fs"}, {"method", "stat"}, {"path", dir_.path()}});
  EXPECT_EQ(agent.replyFor(200)["kind"], "result");
  // The stat's worker leaves the table of requests in flight just after its
  // reply; until then a 128th read would be the 129th request. Wait as the
  // protocol reference tells a host to.
  std::this_thread::sleep_for(1s * timeScale());
  startOwnRead(128);
  std::vector<UniqueFd> writers;
  for (std::uint64_t id = 1; id <= 128; ++id) {
    writers.emplace_back(openWriter(fifo(id), 60s * timeScale()));
    ASSERT_TRUE(writers.back()) << "read " << id << " never opened its FIFO";
  }
  agent.request(500, {{"operation", "x"}});
  agent.request(501, {{"operation", "x"}});
  std::this_thread::sleep_for(kLateWriter);
  writers.clear();
  std::set<std::uint64_t> answered;
  for (int i = 0; i < 128; ++i) {
    auto line = agent.readLine();
    ASSERT_TRUE(line) << answered.size() << " of 128 answered";
    auto reply = boost::json::parse(*line).as_object();
    const auto id = reply["id"].to_number<std::uint64_t>();
    EXPECT_EQ(*line, resultLine(id, "")) << *line;
    EXPECT_TRUE(answered.insert(id).second) << *line;
  }
  EXPECT_EQ(*answered.begin(), 1u);
  EXPECT_EQ(*answered.rbegin(), 128u);
  expectCleanEnd(agent);
}

}  // namespace
}  // namespace korvel::test
