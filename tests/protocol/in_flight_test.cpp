// Requests in flight: the 128-request bound, reused ids and the drain at the
// end of input. A "readFile" of a named pipe blocks in open until the test
// opens the pipe for writing, which keeps requests in flight on demand; once
// the grace after the loop's end has passed, such a wait is cut short
// instead, so each request is answered once either way: with the empty
// content, or with the EIO of the interrupted call.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent_process.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

class BlockedReads : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0); }

  void startRead(AgentProcess& agent, std::uint64_t id) {
    agent.request(id, {{"operation", "fs"}, {"method", "readFile"}, {"path", fifo_}});
  }
  // Lets every read blocked in open finish: each sees end of file once the
  // write end closes again. Non-blocking, so it never waits for a reader.
  void release() {
    int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  // The next line, which comes without any release once the grace after
  // the loop's end has passed: that cuts the waits short. (A release before the loop has read
  // what ends it could make room for that very request.)
  std::optional<std::string> nextReply(AgentProcess& agent) {
    return agent.readLine(std::chrono::seconds(20) * timeScale());
  }

  TempDir dir_;
  std::string fifo_ = dir_ / "fifo";
};

// The two answers of a blocked read of the pipe, for request id.
bool isDrained(const std::optional<std::string>& line, std::uint64_t id) {
  const std::string n = std::to_string(id);
  return line == R"({"id":)" + n + R"(,"kind":"result","value":""})" ||
         line == R"({"code":"EIO","id":)" + n + R"x(,"kind":"error","message":"Interrupted system call (os error 4)"})x";
}

TEST_F(BlockedReads, RequestBeyond128InFlightEndsTheRun) {
  AgentProcess agent;
  agent.hello();
  const std::size_t idle = threadCount(agent.pid());
  for (std::uint64_t id = 1; id <= 128; ++id) startRead(agent, id);
  // The 129th request goes out only once all 128 workers run (each blocked
  // in open), so none can have finished and made room for it however slowly
  // the agent starts its threads.
  const auto started = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (threadCount(agent.pid()) < idle + 128) {
    ASSERT_LT(std::chrono::steady_clock::now(), started) << threadCount(agent.pid()) - idle << " of 128 running";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  agent.request(500, {{"operation", "x"}});
  agent.request(501, {{"operation", "x"}});  // never read: the loop has stopped
  // The loop ends, and the agent answers the 128 running requests first.
  std::set<std::uint64_t> answered;
  auto firstLine = nextReply(agent);
  ASSERT_TRUE(firstLine) << "no request was answered after the loop ended";
  const auto firstId = boost::json::parse(*firstLine).as_object()["id"].to_number<std::uint64_t>();
  EXPECT_TRUE(isDrained(*firstLine, firstId)) << *firstLine;
  answered.insert(firstId);
  // Opening the pipe for writing waits until a reader has it open; by then
  // all 128 may not be blocked yet, so keep releasing until all answered.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool ended = false; answered.size() < 128 && !ended;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << answered.size() << " of 128 answered";
    ended = agent.wait(std::chrono::milliseconds(0)).has_value();  // then drain once more
    release();
    while (auto line = agent.readLine(std::chrono::milliseconds(200))) {
      auto reply = boost::json::parse(*line).as_object();
      const auto id = reply["id"].to_number<std::uint64_t>();
      EXPECT_TRUE(isDrained(*line, id)) << *line;
      EXPECT_TRUE(answered.insert(id).second) << *line;
    }
  }
  ASSERT_EQ(answered.size(), 128u);
  EXPECT_EQ(*answered.begin(), 1u);
  EXPECT_EQ(*answered.rbegin(), 128u);
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(100)));
}

TEST_F(BlockedReads, IdStillInFlightEndsTheRun) {
  AgentProcess agent;
  agent.hello();
  startRead(agent, 1);
  agent.request(1, {{"operation", "x"}});
  agent.request(2, {{"operation", "x"}});
  EXPECT_TRUE(isDrained(nextReply(agent), 1));
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(100)));
}

// A request stays in flight until its reply has been written, not merely
// made: while a 32 MiB file's reply waits on a host that does not read, its
// id sent again still breaks the protocol.
TEST(InFlight, AnIdStaysInFlightUntilItsReplyIsWritten) {
  TempDir dir;
  const std::string content(std::size_t{32} << 20, 'k');
  writeTextFile(dir / "large", content);
  AgentProcess agent;
  agent.hello();
  agent.request(1, {{"operation", "fs"}, {"method", "readFile"}, {"path", dir / "large"}});
  // The first bytes of the reply are out: its worker is writing the rest
  // into a pipe it has filled.
  ASSERT_TRUE(agent.outputPending(std::chrono::seconds(60) * timeScale()));
  agent.request(1, {{"operation", "x"}});
  agent.request(2, {{"operation", "x"}});
  agent.closeInput();
  auto reply = agent.readJson(std::chrono::seconds(60) * timeScale()).as_object();
  EXPECT_EQ(reply["id"], 1);
  EXPECT_EQ(reply["value"].as_string().size(), (content.size() + 2) / 3 * 4);
  EXPECT_EQ(agent.exitCode(), 0);
  EXPECT_FALSE(agent.readLine(std::chrono::milliseconds(100)));
}

TEST_F(BlockedReads, EndOfInputAnswersRunningRequestsAndCancelDoesNotStopThem) {
  AgentProcess agent;
  agent.hello();
  startRead(agent, 7);
  agent.cancel(7);
  agent.cancel(7);
  agent.closeInput();
  EXPECT_TRUE(isDrained(nextReply(agent), 7));
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
