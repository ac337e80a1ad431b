// The memory budget never costs liveness: the message loop reads, parses and
// starts workers whatever is in flight; a request blocked outside the agent
// (a FIFO) holds up no one else; and the end of input ends the agent in
// bounded time with every request answered exactly once. Each test has the
// shape of a host's use that once stopped the agent for good.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "fs_fixture.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// The Base64 text of n bytes of 'w' (n a multiple of 3), cheap to make.
std::string wText(std::size_t n) {
  std::string text;
  text.reserve(n / 3 * 4);
  for (std::size_t i = 0; i < n / 3; ++i) text += "d3d3";
  return text;
}

// One request line with a large string member added after members.
std::string lineWith(std::uint64_t id, boost::json::object members, const std::string& key, const std::string& big) {
  members["kind"] = "request";
  members["id"] = id;
  std::string line = boost::json::serialize(members);
  line.pop_back();
  line += ",\"" + key + "\":\"";
  line += big;
  line += "\"}\n";
  return line;
}

// The id of a reply line, read from its start, so that an 89 MB line is not
// parsed (replies have sorted keys: "code" comes first in errors).
std::uint64_t idOf(const std::string& line) {
  if (line.size() < 64 * kKiB) {
    auto v = boost::json::parse(line);
    return v.as_object().at("id").to_number<std::uint64_t>();
  }
  const std::string head = "{\"id\":";
  if (line.compare(0, head.size(), head) != 0) return 0;
  return std::stoull(line.substr(head.size(), 20));
}

class BudgetLiveness : public ::testing::Test {
 protected:
  void SetUp() override { restart(); }
  void TearDown() override { stop(); }

  // A fresh agent, the previous one stopped.
  void restart() {
    stop();
    agent_ = std::make_unique<AgentProcess>();
    agent_->hello();
  }
  // An agent that did not end by itself is killed, so that a sender stuck
  // in a write to it returns.
  void stop() {
    if (agent_ && !agent_->wait(0ms)) ::kill(agent_->pid(), SIGKILL);
    for (auto& s : senders_) s.join();
    senders_.clear();
    agent_.reset();
  }

  AgentProcess& agent() { return *agent_; }
  std::chrono::milliseconds bound(std::chrono::seconds s) const { return s * timeScale(); }

  // Writes bytes to the agent's input on a thread of its own: an agent that
  // stops reading fails the test on a bound instead of hanging it. Nothing
  // else may be sent until sent() says so.
  void sendInBackground(std::string bytes) {
    sent_ = false;
    senders_.emplace_back([this, bytes = std::move(bytes)] {
      agent_->send(bytes);
      sent_ = true;
    });
  }
  bool sent(std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    while (!sent_ && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return sent_;
  }

  std::string makeFifo(const std::string& name) {
    const std::string path = dir / name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }

  // Opens a FIFO for writing once the agent has it open for reading, and
  // writes bytes into it; -1 when either does not happen within the bound.
  int feedFifo(const std::string& path, std::size_t bytes) {
    const auto deadline = Clock::now() + bound(30s);
    int fd = -1;
    while ((fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    if (fd < 0) return -1;
    const std::string data(bytes, 'f');
    std::size_t done = 0;
    while (done < data.size() && Clock::now() < deadline) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
    if (done < data.size()) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Waits until the agent has read all but at most left bytes of what fd
  // wrote into its FIFO.
  bool takenDownTo(int fd, std::size_t left) {
    const auto deadline = Clock::now() + bound(30s);
    for (;;) {
      int pending = -1;
      if (::ioctl(fd, FIONREAD, &pending) != 0) return false;
      if (static_cast<std::size_t>(pending) <= left) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Once the agent has exited: how many replies each id got, over the rest
  // of its output.
  std::map<std::uint64_t, int> repliesUntilEnd() {
    std::map<std::uint64_t, int> seen;
    while (auto line = agent_->readLine(bound(30s))) ++seen[idOf(*line)];
    return seen;
  }

  TempDir dir;

 private:
  std::unique_ptr<AgentProcess> agent_;
  std::vector<std::thread> senders_;
  std::atomic<bool> sent_{true};
};

// One "handle-readFile" of a FIFO opened for reading and writing, then seven
// 60 MiB "handle-writeFile" on the same handle, then 100 KiB into the FIFO.
// The read holds the handle while it waits for more, and the writes queue
// behind it; none of that may hold up the others or the end of input.
TEST_F(BudgetLiveness, HandleReadOfAFifoWithLargeWritesQueuedBehindIt) {
  const std::string fifo = makeFifo("fifo");
  auto opened = agent().call(1, fsRequest("open", {{"path", fifo}, {"read", true}, {"write", true}}));
  const auto handle = resultOf(opened);
  ASSERT_TRUE(handle.is_number());
  agent().request(2, fsRequest("handle-readFile", {{"handle", handle}}));
  const std::string data = wText(60 * kMiB);
  std::string writes;
  for (std::uint64_t id = 3; id < 10; ++id)
    writes += lineWith(id, fsRequest("handle-writeFile", {{"handle", handle}}), "data", data);
  sendInBackground(std::move(writes));
  const int writer = feedFifo(fifo, 100 * kKiB);
  ASSERT_GE(writer, 0) << "the agent never read from the FIFO";
  ::close(writer);
  ASSERT_TRUE(sent(bound(120s))) << "the agent stopped reading its input";
  agent().request(11, fsRequest("stat", {{"path", dir.path()}}));
  EXPECT_EQ(textOf(agent().replyFor(11, nullptr, bound(20s)), "kind"), "result");

  agent().closeInput();
  ASSERT_EQ(agent().exitCode(bound(60s)), 0) << "the agent outlived its input";
  auto seen = repliesUntilEnd();
  for (std::uint64_t id = 2; id < 10; ++id) EXPECT_EQ(seen[id], 1) << "request " << id;
}

// Seven "readFile" of FIFOs, each line carrying an unused 80 MiB member;
// each FIFO then gets 100 KiB and is closed: all seven are answered.
TEST_F(BudgetLiveness, ReadsOfFifosOnLinesWithLargeUnusedMembers) {
  constexpr std::uint64_t kReads = 7;
  const std::string padding(80 * kMiB, 'p');
  std::string lines;
  std::vector<std::string> fifos;
  for (std::uint64_t id = 1; id <= kReads; ++id) {
    fifos.push_back(makeFifo("fifo" + std::to_string(id)));
    lines += lineWith(id, fsRequest("readFile", {{"path", fifos.back()}}), "padding", padding);
  }
  sendInBackground(std::move(lines));
  // Every line in first; the last reads open their FIFOs last.
  ASSERT_TRUE(sent(bound(60s))) << "the agent stopped reading its input";
  for (auto fifo = fifos.rbegin(); fifo != fifos.rend(); ++fifo) {
    const int writer = feedFifo(*fifo, 100 * kKiB);
    ASSERT_GE(writer, 0) << "the agent never read from " << *fifo;
    ::close(writer);
  }
  const std::string expected = base64Encode(std::string(100 * kKiB, 'f'));
  const auto deadline = Clock::now() + bound(60s);
  for (std::uint64_t id = 1; id <= kReads; ++id) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
    auto reply = agent().replyFor(id, nullptr, left);
    EXPECT_TRUE(textOf(reply, "value") == expected) << "request " << id << ": " << textOf(reply, "kind");
  }
}

// Eight "readFile" of FIFOs that got 100 KiB each and wait for more, then a
// 2 MiB "writeFile": the loop goes on reading, so a "stat" is answered, the
// end of input ends the agent (a "writeFile" waiting on a FIFO included), and
// a "cancel" reaches a sleeping git run.
TEST_F(BudgetLiveness, ReadsWaitingOnFifosDoNotStopTheLoop) {
  enum class Then { stat, endOfInput, cancel };
  const std::pair<const char*, Then> cases[] = {
      {"stat", Then::stat}, {"end of input", Then::endOfInput}, {"cancel", Then::cancel}};
  for (const auto& [name, then] : cases) {
    SCOPED_TRACE(name);
    restart();
    GitRepo repo;
    constexpr std::uint64_t kGit = 100, kWrite = 101, kStat = 102;
    if (then == Then::cancel) agent().request(kGit, gitRequest(repo.path(), shellArgs("sleep 30")));
    std::vector<int> writers;
    for (std::uint64_t id = 1; id <= 8; ++id) {
      const std::string fifo = makeFifo(std::string(name).substr(0, 3) + std::to_string(id));
      agent().request(id, fsRequest("readFile", {{"path", fifo}}));
      writers.push_back(feedFifo(fifo, 100 * kKiB));
      ASSERT_GE(writers.back(), 0) << "the agent never read from " << fifo;
      // At least the first 64 KiB are taken: the read has its text by now.
      ASSERT_TRUE(takenDownTo(writers.back(), 36 * kKiB));
    }
    agent().send(lineWith(kWrite, fsRequest("writeFile", {{"path", dir / "two"}}), "data", wText(1536 * kKiB)));

    if (then == Then::stat) {
      agent().request(kStat, fsRequest("stat", {{"path", dir.path()}}));
      EXPECT_EQ(textOf(agent().replyFor(kStat, nullptr, bound(20s)), "kind"), "result");
    } else if (then == Then::cancel) {
      agent().cancel(kGit);
      auto reply = agent().replyFor(kGit, nullptr, bound(20s));
      EXPECT_EQ(textOf(reply, "code"), "aborted") << boost::json::serialize(reply);
    } else {
      // A "writeFile" into a FIFO nobody reads waits in its open till then.
      agent().request(kStat, fsRequest("writeFile", {{"path", makeFifo("nobody")}, {"data", "AA=="}}));
      agent().closeInput();
      const int code = agent().exitCode(bound(60s));
      EXPECT_EQ(code, 0) << "the agent outlived its input";
      if (code == 0) {
        auto seen = repliesUntilEnd();
        for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_EQ(seen[id], 1) << "request " << id;
        EXPECT_EQ(seen[kWrite], 1);
        EXPECT_EQ(seen[kStat], 1);
      }
    }
    for (int fd : writers) ::close(fd);
  }
}

// A hundred "readFile" of a 64 MiB file, then a 2 MiB "writeFile" and a
// "stat": the stat does not wait for the reads before it to get memory, so
// it is answered among the first replies, not after most of the reads.
TEST_F(BudgetLiveness, AStatAfterManyLargeReadsIsAnsweredAmongTheFirst) {
  constexpr std::uint64_t kReads = 100, kWrite = 1000, kStat = 1001;
  writeTextFile(dir / "large", std::string(64 * kMiB, 'r'));
  std::string lines;
  for (std::uint64_t id = 1; id <= kReads; ++id)
    lines += boost::json::serialize(boost::json::object{{"kind", "request"}, {"id", id}, {"operation", "fs"},
                                                        {"method", "readFile"}, {"path", dir / "large"}}) +
             "\n";
  agent().send(lines);
  // Once one read has been answered, the others have long been waiting.
  auto first = agent().readLine(bound(60s));
  ASSERT_TRUE(first);
  agent().send(lineWith(kWrite, fsRequest("writeFile", {{"path", dir / "two"}}), "data", wText(1536 * kKiB)));
  agent().request(kStat, fsRequest("stat", {{"path", dir.path()}}));
  std::uint64_t readsBefore = 1;
  for (;;) {
    auto line = agent().readLine(bound(60s));
    ASSERT_TRUE(line) << "no reply after " << readsBefore << " reads";
    const std::uint64_t id = idOf(*line);
    if (id == kStat) break;
    if (id <= kReads) ++readsBefore;
    ASSERT_LT(readsBefore, kReads / 2) << "the stat waited for most of the reads";
  }
}

// Eight "readFile" of FIFOs that got just over 32 MiB each and wait for
// more: each has made room for the text of 64 MiB (85 MiB), together more
// than the whole budget. A "readFile" of a 2 MiB file then waits for the
// budget, whose patience is 2 s while the agent runs. The end of input ends
// that wait at once: the read is answered well within the patience.
TEST_F(BudgetLiveness, TheEndOfInputEndsAWaitForTheBudget) {
  constexpr std::uint64_t kReads = 8, kWaiter = 100;
  std::vector<int> writers;
  for (std::uint64_t id = 1; id <= kReads; ++id) {
    const std::string fifo = makeFifo("held" + std::to_string(id));
    agent().request(id, fsRequest("readFile", {{"path", fifo}}));
    writers.push_back(feedFifo(fifo, 32 * kMiB + 1));
    ASSERT_GE(writers.back(), 0) << "the agent never read from " << fifo;
    ASSERT_TRUE(takenDownTo(writers.back(), 0)) << "the agent stopped reading " << fifo;
  }
  writeTextFile(dir / "small", std::string(2 * kMiB, 's'));
  agent().request(kWaiter, fsRequest("readFile", {{"path", dir / "small"}}));
  EXPECT_FALSE(agent().outputPending(100ms)) << "the read did not wait for the budget";
  const auto closed = Clock::now();
  agent().closeInput();
  // Every reply until the agent ends, each read as it comes: the FIFO reads
  // are answered too (cut short, their writers still open).
  std::map<std::uint64_t, int> seen;
  std::optional<std::chrono::milliseconds> took;
  while (auto line = agent().readLine(bound(30s))) {
    const std::uint64_t id = idOf(*line);
    if (++seen[id] == 1 && id == kWaiter) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed);
      EXPECT_NE(line->find("\"kind\":\"result\""), std::string::npos) << line->substr(0, 200);
    }
  }
  ASSERT_TRUE(took) << "the read was never answered";
  // The patience is no scale of its own: under emulation only the reply counts.
  if (timeScale() == 1) {
    EXPECT_LT(*took, 1000ms) << "the wait ran out its patience instead of ending with the input";
  }
  for (std::uint64_t id = 1; id <= kReads; ++id) EXPECT_EQ(seen[id], 1) << "request " << id;
  EXPECT_EQ(seen[kWaiter], 1);
  EXPECT_EQ(agent().exitCode(bound(60s)), 0);
  for (int fd : writers) ::close(fd);
}

}  // namespace
}  // namespace korvel::test
