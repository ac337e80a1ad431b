// Requests in flight: the 128-request bound, reused ids and the drain at the
// end of input. A "readFile" of a named pipe blocks in open until the test
// opens the pipe for writing, which keeps requests in flight on demand.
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
  // Releases until the next reply comes. A read that is not in open yet when
  // the pipe opens and closes for writing misses that release (the open for
  // writing fails with ENXIO while no reader has it open), as it may on a
  // slow or emulated machine where the worker takes longer to get there.
  std::optional<std::string> releaseUntilReply(AgentProcess& agent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20) * timeScale();
    for (;;) {
      release();
      if (auto line = agent.readLine(std::chrono::milliseconds(200))) return line;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    }
  }

  TempDir dir_;
  std::string fifo_ = dir_ / "fifo";
};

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
  // The loop ends, but the agent waits for the 128 running requests.
  EXPECT_FALSE(agent.wait(std::chrono::milliseconds(300)));
  // Opening the pipe for writing waits until a reader has it open; by then
  // all 128 may not be blocked yet, so keep releasing until all answered.
  std::set<std::uint64_t> answered;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (bool ended = false; answered.size() < 128 && !ended;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << answered.size() << " of 128 answered";
    ended = agent.wait(std::chrono::milliseconds(0)).has_value();  // then drain once more
    release();
    while (auto line = agent.readLine(std::chrono::milliseconds(200))) {
      auto reply = boost::json::parse(*line).as_object();
      EXPECT_EQ(reply["kind"], "result") << *line;
      answered.insert(reply["id"].to_number<std::uint64_t>());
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
  EXPECT_FALSE(agent.wait(std::chrono::milliseconds(300)));
  EXPECT_EQ(releaseUntilReply(agent), R"({"id":1,"kind":"result","value":""})");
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

TEST_F(BlockedReads, EndOfInputWaitsForRunningRequestsAndCancelDoesNotStopThem) {
  AgentProcess agent;
  agent.hello();
  startRead(agent, 7);
  agent.cancel(7);
  agent.cancel(7);
  agent.closeInput();
  EXPECT_FALSE(agent.wait(std::chrono::milliseconds(300)));
  EXPECT_EQ(releaseUntilReply(agent), R"({"id":7,"kind":"result","value":""})");
  EXPECT_EQ(agent.exitCode(), 0);
}

}  // namespace
}  // namespace korvel::test
