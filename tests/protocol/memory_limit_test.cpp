// Under an address-space limit (RLIMIT_AS, "ulimit -v" on shared hosts) the
// agent's virtual size stays in proportion to what it uses, and a request
// whose buffers the system refuses fails alone, with ENOMEM's EIO, while
// the others go on. The same holds for the host's own lines: one that the
// message loop cannot hold or parse is dropped and its request answered
// with that EIO, or, when its id cannot be read, the loop ends as for a
// line that breaks the protocol; either way every request in flight is
// answered, every output line is whole, and the agent ends with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "fs_fixture.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Why the agent under test cannot run under a small address-space limit at
// all, if it cannot.
std::optional<std::string> whyNoLimit() {
  if (kSanitized) return "a sanitizer reserves terabytes of address space for its shadow memory";
  if (timeScale() > 1) return "an emulator's own mappings count against the limit";
  return std::nullopt;
}

AgentOptions limitedTo(rlim_t addressSpace) {
  AgentOptions options;
  options.limits = {{RLIMIT_AS, addressSpace}};
  return options;
}

constexpr rlim_t kMiB = rlim_t{1} << 20;

// 40 reads of 8 MiB at once hold about 500 MiB; the address space they take
// must not pass 2 GiB (it was 3 GiB, most of it reserved and never used).
TEST(MemoryLimit, ConcurrentReadsFitInTwoGibibytesOfAddressSpace) {
  if (auto why = whyNoLimit()) GTEST_SKIP() << *why;
  TempDir dir;
  std::string content(8 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4099);
  writeTextFile(dir / "eight", content);
  const std::string expected = base64Encode(content);

  AgentProcess agent(limitedTo(2048 * kMiB));
  agent.hello();
  constexpr std::uint64_t kReads = 40;
  std::string lines;
  for (std::uint64_t id = 1; id <= kReads; ++id)
    lines += boost::json::serialize(boost::json::object{{"kind", "request"}, {"id", id}, {"operation", "fs"},
                                                        {"method", "readFile"}, {"path", dir / "eight"}}) +
             "\n";
  agent.send(lines);
  std::set<std::uint64_t> answered;
  for (std::uint64_t i = 0; i < kReads; ++i) {
    auto reply = agent.readJson(std::chrono::seconds(60) * timeScale());
    ASSERT_TRUE(reply.is_object()) << "the agent died: " << agent.stderrText();
    auto& object = reply.as_object();
    ASSERT_EQ(textOf(object, "kind"), "result") << boost::json::serialize(object).substr(0, 200);
    EXPECT_TRUE(textOf(object, "value") == expected);
    answered.insert(object.at("id").to_number<std::uint64_t>());
  }
  EXPECT_EQ(answered.size(), kReads);
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0) << agent.stderrText();
}

// Under 64 MiB of address space a 64 MiB file's text (85 MiB) cannot exist:
// that read answers ENOMEM, and before and after it the agent serves small
// requests as ever.
TEST(MemoryLimit, ARequestWhoseBuffersCannotBeAllocatedFailsAlone) {
  if (auto why = whyNoLimit()) GTEST_SKIP() << *why;
  TempDir dir;
  writeTextFile(dir / "large", std::string(64 << 20, 'l'));
  writeTextFile(dir / "small", "small");

  AgentProcess agent(limitedTo(64 * kMiB));
  agent.hello();
  std::uint64_t id = 1;
  auto small = [&] { return agent.call(id++, fsRequest("readFile", {{"path", dir / "small"}})); };
  EXPECT_EQ(base64Decode(textResult(small())), "small");
  auto large = agent.call(id++, fsRequest("readFile", {{"path", dir / "large"}}));
  EXPECT_TRUE(isError(large, "EIO", "Cannot allocate memory (os error 12)")) << agent.stderrText();
  EXPECT_EQ(base64Decode(textResult(small())), "small");
  EXPECT_EQ(textOf(agent.call(id++, fsRequest("stat", {{"path", dir.path()}})), "kind"), "result");
  agent.closeInput();
  EXPECT_EQ(agent.exitCode(), 0) << agent.stderrText();
}

// The host's lines under a limit. Each test keeps a "readFile" of a FIFO in
// flight across the line, which must still be answered, and reads every
// output line to the agent's end.
class LinesUnderALimit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = whyNoLimit()) GTEST_SKIP() << *why;
    // An agent that dies while a long line goes to it must fail the test,
    // not end the test program.
    previousPipe_ = ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    if (previousPipe_ != SIG_ERR) ::signal(SIGPIPE, previousPipe_);
  }

  AgentProcess& start(rlim_t limit) {
    agent_ = std::make_unique<AgentProcess>(limitedTo(limit));
    agent_->hello();
    return *agent_;
  }

  void startFifoRead(std::uint64_t id) { agent_->request(id, fsRequest("readFile", {{"path", fifo_}})); }
  // Writes content into the FIFO once the agent has it open, and closes it.
  void releaseFifo(const std::string& content) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30) * timeScale();
    int fd = -1;
    while ((fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(fd, 0) << "the agent never opened the FIFO";
    EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  // Reads replies, by id, until id has one (true) or the agent has ended:
  // values cut to their length where they are long (64 MiB texts need not
  // be kept), each id answered at most once, each line whole JSON.
  bool readUntil(std::optional<std::uint64_t> id) {
    while (!id || replies_.count(*id) == 0) {
      auto line = agent_->readLine(std::chrono::seconds(120) * timeScale());
      if (!line) return false;
      boost::system::error_code ec;
      auto value = boost::json::parse(*line, ec);
      if (ec || !value.is_object()) {
        ADD_FAILURE() << "not a whole JSON line: " << line->substr(0, 200);
        continue;
      }
      auto& object = value.as_object();
      if (textOf(object, "kind") == "progress") continue;
      if (auto* result = object.if_contains("value")) {
        shorten(*result);
        if (result->is_object())
          for (auto& member : result->get_object()) shorten(member.value());
      }
      const auto replyId = object.at("id").to_number<std::uint64_t>();
      EXPECT_TRUE(replies_.emplace(replyId, std::move(object)).second) << "request " << replyId << " answered twice";
    }
    return true;
  }
  // A long text (a read's value, a git run's "stdout") becomes its length.
  static void shorten(boost::json::value& v) {
    if (v.is_string() && v.get_string().size() > 4096) v = v.get_string().size();
  }
  bool resultCame(std::uint64_t id) { return readUntil(id) && textOf(replies_[id], "kind") == "result"; }

  // Every reply up to the agent's end, which must be a clean one.
  std::map<std::uint64_t, boost::json::object> repliesToEnd() {
    readUntil(std::nullopt);
    EXPECT_EQ(agent_->unreadOutput(), "") << "the agent left part of a line";
    EXPECT_EQ(agent_->exitCode(), 0) << agent_->stderrText();
    EXPECT_EQ(agent_->stderrText(), "");
    return std::exchange(replies_, {});
  }
  // Lets the FIFO read, request 1 in every test, end with "late", ends the
  // agent's input, and gives every reply up to its end, the FIFO read's
  // checked.
  std::map<std::uint64_t, boost::json::object> releaseFifoAndEnd() {
    releaseFifo("late");
    agent_->closeInput();
    auto replies = repliesToEnd();
    EXPECT_EQ(base64Decode(textResult(replies[1])), "late");
    return replies;
  }

  TempDir dir;
  std::unique_ptr<AgentProcess> agent_;
  std::string fifo_ = dir / "fifo";

 private:
  std::map<std::uint64_t, boost::json::object> replies_;
  void (*previousPipe_)(int) = SIG_ERR;
};

// A reply of the line that may not have fitted: its own result (which
// check tells good), or ENOMEM's EIO.
::testing::AssertionResult answeredOrOutOfMemory(const std::map<std::uint64_t, boost::json::object>& replies,
                                                 std::uint64_t id,
                                                 bool (*check)(const boost::json::object&) = nullptr) {
  auto it = replies.find(id);
  if (it == replies.end()) return ::testing::AssertionFailure() << "request " << id << " has no reply";
  const auto& reply = it->second;
  if (textOf(reply, "kind") == "error" && textOf(reply, "code") == "EIO" &&
      isSystemErrorMessage(textOf(reply, "message"), ENOMEM))
    return ::testing::AssertionSuccess();
  if (textOf(reply, "kind") == "result" && (check == nullptr || check(reply))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "request " << id << ": " << boost::json::serialize(reply);
}

std::string requestLine(boost::json::object members) {
  members["kind"] = "request";
  return boost::json::serialize(members) + "\n";
}

std::string base64Of(std::size_t bytes, char fill) { return base64Encode(std::string(bytes, fill)); }

// 96 MiB of address space, a "writeFile" line of 4.7 MiB.
TEST_F(LinesUnderALimit, AWriteFileLineOf5MiB) {
  AgentProcess& agent = start(96 * kMiB);
  startFifoRead(1);
  const std::string content(std::size_t{3500} << 10, 'w');
  agent.send(requestLine(fsRequest("writeFile", {{"id", 2}, {"path", dir / "written"}, {"data", base64Encode(content)}})));
  agent.request(3, fsRequest("stat", {{"path", dir.path()}}));
  EXPECT_TRUE(resultCame(3));
  auto replies = releaseFifoAndEnd();
  EXPECT_TRUE(answeredOrOutOfMemory(replies, 2));
  if (textOf(replies[2], "kind") == "result") {
    EXPECT_TRUE(readTextFile(dir / "written") == content);
  }
}

// 96 MiB, a line of 3.6 MiB holding 1.9 million zeros in an array: each
// takes a JSON value of its own once parsed.
TEST_F(LinesUnderALimit, ALineOfTwoMillionZeros) {
  AgentProcess& agent = start(96 * kMiB);
  startFifoRead(1);
  std::string zeros = "[0";
  for (int i = 1; i < 1'900'000; ++i) zeros += ",0";
  zeros += "]";
  std::string line = requestLine(fsRequest("stat", {{"id", 2}, {"path", dir.path()}}));
  line.insert(line.size() - 2, ",\"zeros\":" + zeros);
  agent.send(line);
  agent.request(3, fsRequest("stat", {{"path", dir.path()}}));
  EXPECT_TRUE(resultCame(3));
  auto replies = releaseFifoAndEnd();
  EXPECT_TRUE(answeredOrOutOfMemory(replies, 2));
}

// 320 MiB, a git run with 60 MB of output, then, once it is answered and
// its buffers are free, a git line of 27 MiB (its "stdin"). While the run's
// 140 MB of buffers are in use, the line and the parse of it could take the
// rest and leave no room for a worker's stack, which ends the agent.
TEST_F(LinesUnderALimit, AGitLineOf27MiBAfterAGitRunOf60MB) {
  GitRepo repo;
  AgentProcess& agent = start(320 * kMiB);
  startFifoRead(1);
  agent.request(2, gitRequest(repo.path(), shellArgs("head -c 60000000 /dev/zero")));
  // Both runs end before the input does, which would cancel them.
  EXPECT_TRUE(readUntil(2));
  agent.send(requestLine(gitRequest(repo.path(), shellArgs("cat >/dev/null"),
                                    {{"id", 3}, {"stdin", base64Of(std::size_t{20} << 20, 's')}})));
  agent.request(4, fsRequest("stat", {{"path", dir.path()}}));
  EXPECT_TRUE(resultCame(4));
  EXPECT_TRUE(readUntil(3));
  auto replies = releaseFifoAndEnd();
  // The run's own buffers may be refused too: it is answered either way.
  ASSERT_EQ(replies.count(2), 1u);
  if (textOf(replies[2], "kind") == "result") {
    EXPECT_EQ(replies[2].at("value").at("stdout"), boost::json::value(std::size_t{80000000}));  // its Base64 length
  }
  EXPECT_TRUE(answeredOrOutOfMemory(replies, 3));
}

// 1 GiB, ten "readFile" of 64 MiB in flight while the host reads nothing,
// then a line of 27 MiB.
TEST_F(LinesUnderALimit, ALineOf27MiBWhileTenReadsOf64MiBWaitForTheHost) {
  std::string content(64 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 65537);
  writeTextFile(dir / "large", content);
  const std::size_t textLength = base64Encode(content).size();
  content.clear();
  content.shrink_to_fit();

  AgentProcess& agent = start(1024 * kMiB);
  startFifoRead(1);
  for (std::uint64_t id = 2; id <= 11; ++id) agent.request(id, fsRequest("readFile", {{"path", dir / "large"}}));
  // Replies are on their way, and the host does not read them yet. Beyond
  // the budget's patience (2 s) every read holds its text, or has been
  // refused its memory.
  ASSERT_TRUE(agent.outputPending(std::chrono::seconds(60) * timeScale()));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  agent.send(requestLine(fsRequest("writeFile", {{"id", 12}, {"path", dir / "written"},
                                                 {"data", base64Of(std::size_t{20} << 20, 'w')}})));
  agent.request(13, fsRequest("stat", {{"path", dir.path()}}));
  auto replies = releaseFifoAndEnd();
  static std::size_t expectedLength;
  expectedLength = textLength;
  for (std::uint64_t id = 2; id <= 11; ++id)
    EXPECT_TRUE(answeredOrOutOfMemory(replies, id, [](const boost::json::object& r) {
      return r.at("value") == boost::json::value(expectedLength);
    }));
  EXPECT_TRUE(answeredOrOutOfMemory(replies, 12));
  EXPECT_EQ(textOf(replies[13], "kind"), "result");
}

// Lines of 90 MiB cannot be held under 96 MiB of address space, wherever
// their id stands. A request with an id that can be read is answered with
// ENOMEM's EIO and the loop goes on; a cancel is carried out; any other
// line ends the loop, as one that breaks the protocol does.
TEST_F(LinesUnderALimit, ALineTooLargeToHoldIsDroppedAndAnsweredByItsId) {
  const std::string data = base64Of(std::size_t{66} << 20, 'd');  // 88 MiB of text
  GitRepo repo;
  struct Case {
    const char* name;
    std::string tail;  // the members after "data": the id, and the kind where it is not "request"
    bool answered;     // with ENOMEM's EIO, as request 7
    bool loopGoesOn;
  };
  const Case cases[] = {
      {"a request with its id after the data", R"("id":7})", true, true},
      {"a cancel of the git run", R"("kind":"cancel","id":2})", false, true},
      {"an id in flight", R"("id":1})", false, false},
      {"an id that is a string", R"("id":"7"})", false, false},
      {"a kind that is not request", R"("kind":"Request","id":7})", false, false},
      {"more after the object", R"("id":7}[])", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(fifo_.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    AgentProcess& agent = start(96 * kMiB);
    startFifoRead(1);
    // A run that only a cancel ends early.
    agent.request(2, gitRequest(repo.path(), shellArgs("sleep 60")));
    std::string line = R"({"kind":"request","operation":"fs","method":"writeFile","path":")" + dir / "written" +
                       R"(","data":")" + data + "\"," + c.tail + "\n";
    agent.send(line);
    agent.request(8, fsRequest("stat", {{"path", dir.path()}}));
    if (c.loopGoesOn) {
      EXPECT_TRUE(resultCame(8));
      releaseFifo("late");
    }
    agent.closeInput();
    const auto started = std::chrono::steady_clock::now();
    auto replies = repliesToEnd();
    EXPECT_EQ(replies.count(7), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_TRUE(isError(replies[7], "EIO"));
      EXPECT_TRUE(isSystemErrorMessage(textOf(replies[7], "message"), ENOMEM));
    }
    EXPECT_EQ(replies.count(8), c.loopGoesOn ? 1u : 0u);
    // In flight across the line, so answered: the FIFO read with what came
    // (or, once the loop has ended, with how it was cut short), the git run
    // as aborted, by the cancel or at the end of the loop.
    EXPECT_EQ(replies.count(1), 1u);
    if (c.loopGoesOn) {
      EXPECT_EQ(base64Decode(textResult(replies[1])), "late");
    }
    EXPECT_TRUE(isError(replies[2], "aborted"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    ASSERT_EQ(replies.size(), 2u + (c.answered ? 1 : 0) + (c.loopGoesOn ? 1 : 0));
    agent_.reset();
  }
}

}  // namespace
}  // namespace korvel::test
