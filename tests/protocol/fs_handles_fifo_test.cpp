// Handles and FIFOs: an "open" or a "handle-readFile" of a FIFO may wait for
// another process without end. Only the methods on that one handle may wait
// with it; other handles, git's "stdoutFile" and the end of input may not.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/sys/unique_fd.hpp"
#include "fs_fixture.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInterrupted = "Interrupted system call (os error 4)";

class FifoHandles : public FsTest {
 protected:
  void SetUp() override {
    FsTest::SetUp();
    fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }

  // Sent without waiting; ids from 1000 up never meet those of fs().
  std::uint64_t send(boost::json::object members) {
    agent().request(nextRawId_, std::move(members));
    return nextRawId_++;
  }
  // A reply that must come soon: with a blocked FIFO in the agent, a
  // method that waits for it never answers at all.
  boost::json::object prompt(boost::json::object members) { return agent().replyFor(send(std::move(members)), nullptr, 10s); }

  std::uint64_t openWritable(const std::string& path) {
    auto value = resultOf(prompt(fsRequest("open", {{"path", path}, {"write", true}, {"create", true}})));
    return value.is_number() ? value.to_number<std::uint64_t>() : 0;
  }

  // The other handles keep working: writes, stat, sync, a fresh open and
  // close, and a git run whose output goes into one of them.
  void expectOtherHandlesServed() {
    const std::uint64_t other = openWritable(dir / "other");
    ASSERT_NE(other, 0u);
    auto written = prompt(fsRequest("handle-writeFile", {{"handle", other}, {"data", base64Encode("out:")}}));
    ASSERT_TRUE(isNullResult(written));
    EXPECT_EQ(textOf(prompt(fsRequest("handle-stat", {{"handle", other}})), "kind"), "result");
    EXPECT_TRUE(isNullResult(prompt(fsRequest("handle-sync", {{"handle", other}}))));
    auto opened = prompt(fsRequest("open", {{"path", dir / "third"}, {"read", true}, {"write", true}, {"create", true}}));
    auto third = resultOf(opened);
    ASSERT_TRUE(third.is_number());
    EXPECT_TRUE(isNullResult(prompt(fsRequest("handle-close", {{"handle", third}}))));

    auto git = prompt(gitRequest(dir.path(), {"--version"}, {{"stdoutFile", other}}));
    ASSERT_EQ(textOf(git, "kind"), "result") << boost::json::serialize(git);
    EXPECT_EQ(readTextFile(dir / "other").rfind("out:git version", 0), 0u) << readTextFile(dir / "other");
    EXPECT_TRUE(isNullResult(prompt(fsRequest("handle-close", {{"handle", other}}))));
  }

  // Writes bytes into the FIFO through fd and returns once the agent's read
  // has taken them, so that read is known to be under way. The bytes still
  // pending are asked of a descriptor open for reading only: on one open
  // for both, XNU answers FIONREAD with 0 whatever the FIFO holds.
  void feedAndWaitUntilTaken(int fd, const std::string& bytes) {
    UniqueFd watch(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(watch);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    for (int i = 0; i < 1000; ++i) {
      int pending = -1;
      ASSERT_EQ(::ioctl(watch.get(), FIONREAD, &pending), 0);
      if (pending == 0) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the agent never read from the FIFO";
  }

  std::string fifo;

 private:
  std::uint64_t nextRawId_ = 1000;
};

TEST_F(FifoHandles, OpenWaitingForAWriterHoldsNoOtherHandle) {
  const std::uint64_t waiting = send(fsRequest("open", {{"path", fifo}, {"read", true}}));
  expectOtherHandlesServed();

  // A writer turns up: the open completes and its handle works.
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  auto value = resultOf(agent().replyFor(waiting, nullptr, 10s));
  ASSERT_TRUE(value.is_number());
  ASSERT_EQ(::write(writer, "late", 4), 4);
  ::close(writer);
  EXPECT_EQ(base64Decode(textResult(fs("handle-readFile", {{"handle", value}}))), "late");
  EXPECT_TRUE(isNullResult(fs("handle-close", {{"handle", value}})));
}

TEST_F(FifoHandles, ReadWaitingForDataHoldsOnlyItsOwnHandle) {
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never waits, on Linux
  ASSERT_GE(writer, 0);
  auto id = resultOf(fsPath("open", fifo, {{"read", true}}));
  ASSERT_TRUE(id.is_number());

  const std::uint64_t reading = send(fsRequest("handle-readFile", {{"handle", id}}));
  feedAndWaitUntilTaken(writer, "first ");
  // Queued behind the read on the same handle: it waits for it.
  const std::uint64_t closing = send(fsRequest("handle-close", {{"handle", id}}));
  expectOtherHandlesServed();

  ASSERT_EQ(::write(writer, "second", 6), 6);
  ::close(writer);
  EXPECT_EQ(base64Decode(textResult(agent().replyFor(reading, nullptr, 10s))), "first second");
  EXPECT_TRUE(isNullResult(agent().replyFor(closing, nullptr, 10s)));
  EXPECT_TRUE(isError(fs("handle-stat", {{"handle", id}}), "EINVAL", "Closed file handle"));
}

// At the end of input, a handle method or "open" still waiting on a FIFO
// once the grace has passed answers EIO "Interrupted system call" and the
// agent exits 0; requests that do not wait are answered in full, a large
// read and write included.
TEST_F(FifoHandles, EndOfInputEndsTheAgentWhileFifoMethodsWait) {
  skipDescriptorCheck();  // the agent is gone when the test ends
  const std::string outwardFifo = dir / "outward";
  const std::string undrained = dir / "undrained";
  ASSERT_EQ(::mkfifo(outwardFifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(undrained.c_str(), 0600), 0);
  const std::string big(24 << 20, 'b');
  writeTextFile(dir / "big", big);
  int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // The test holds the only reader of this one and never drains it.
  int reader = ::open(undrained.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto id = resultOf(fsPath("open", fifo, {{"read", true}}));
  auto full = resultOf(fsPath("open", undrained, {{"write", true}}));
  ASSERT_TRUE(id.is_number() && full.is_number());

  const std::uint64_t reading = send(fsRequest("handle-readFile", {{"handle", id}}));
  feedAndWaitUntilTaken(writer, "lost");
  const std::uint64_t closing = send(fsRequest("handle-close", {{"handle", id}}));
  const std::uint64_t writing =
      send(fsRequest("handle-writeFile", {{"handle", full}, {"data", base64Encode(std::string(4 << 20, 'w'))}}));
  const std::uint64_t opening = send(fsRequest("open", {{"path", outwardFifo}, {"write", true}}));
  const std::uint64_t bigRead = send(fsRequest("readFile", {{"path", dir / "big"}}));
  const std::uint64_t bigWrite = send(fsRequest("writeFile", {{"path", dir / "copy"}, {"data", base64Encode(big)}}));
  agent().closeInput();

  EXPECT_TRUE(isError(agent().replyFor(reading, nullptr, 30s), "EIO", kInterrupted));
  EXPECT_TRUE(isNullResult(agent().replyFor(closing, nullptr, 30s)));
  EXPECT_TRUE(isError(agent().replyFor(opening, nullptr, 30s), "EIO", kInterrupted));
  EXPECT_TRUE(isError(agent().replyFor(writing, nullptr, 30s), "EIO", kInterrupted));
  EXPECT_EQ(base64Decode(textResult(agent().replyFor(bigRead, nullptr, 30s))), big);
  EXPECT_TRUE(isNullResult(agent().replyFor(bigWrite, nullptr, 30s)));
  EXPECT_EQ(agent().exitCode(30s), 0);
  EXPECT_EQ(readTextFile(dir / "copy"), big);
  ::close(writer);
  ::close(reader);
}

// An open that waits keeps its place: the table never holds more than 128
// handles, however the waiting open and the others interleave.
TEST_F(FifoHandles, WaitingOpenCountsAgainstTheCapacity) {
  skipDescriptorCheck();  // 128 handles stay open until the agent ends
  constexpr const char* kFull = "Too many open files";
  writeTextFile(dir / "f", "");
  for (int i = 0; i < 127; ++i) ASSERT_TRUE(resultOf(fsPath("open", dir / "f", {{"read", true}})).is_number());
  const std::uint64_t waiting = send(fsRequest("open", {{"path", fifo}, {"read", true}}));
  std::this_thread::sleep_for(50ms);  // lets it reach the table first, most of the time
  auto extra = prompt(fsRequest("open", {{"path", dir / "f"}, {"read", true}}));
  if (isError(extra, "EINVAL", kFull)) {
    // The waiting open holds the last place and gets it once a writer comes.
    int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_TRUE(resultOf(agent().replyFor(waiting, nullptr, 10s)).is_number());
    ::close(writer);
  } else {
    ASSERT_TRUE(resultOf(extra).is_number());
    EXPECT_TRUE(isError(agent().replyFor(waiting, nullptr, 10s), "EINVAL", kFull));
  }
  EXPECT_TRUE(isError(prompt(fsRequest("open", {{"path", dir / "f"}, {"read", true}})), "EINVAL", kFull));
}

}  // namespace
}  // namespace korvel::test
