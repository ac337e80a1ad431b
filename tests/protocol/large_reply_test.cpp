// A large reply reaches the host exactly as sent, however the host reads it.
// The agent may hand a large text's pages to its output pipe by reference;
// what it must never do is write those pages again while the pipe, or a
// copy tee(2) made of the pipe's contents, still holds them. The tests keep
// the end of one reply in a pipe while the agent makes the next text, of
// the same size, in the memory the first one used.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "probes.hpp"

namespace korvel::test {
namespace {

using namespace std::chrono_literals;

// Bytes that differ from file to file and from place to place.
std::string patternBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t x = seed;
  for (auto& c : bytes) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

std::string resultLine(std::uint64_t id, const std::string& content) {
  return "{\"id\":" + std::to_string(id) + ",\"kind\":\"result\",\"value\":\"" + base64Encode(content) + "\"}\n";
}

// Waits, generously, until the agent's output pipe holds at least bytes.
bool awaitBytesInPipe(const AgentProcess& agent, std::size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + 60s * timeScale();
  while (agent.bytesInPipe() < bytes) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class Pipe {
 public:
  Pipe() {
    if (!openPipe(fds_)) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  std::string read(std::size_t count) const {
    std::string bytes;
    while (bytes.size() < count) {
      char buf[1 << 16];
      ssize_t n = ::read(fds_[0], buf, std::min(sizeof buf, count - bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
  }

 private:
  int fds_[2];
};

struct Case {
  const char* name;
  bool teed;                // the host reads a tee(2) copy of the pipe, as korvel-session keeps
  std::size_t secondBytes;  // the file read while the first reply's end is still in a pipe
};

// Under a default 64 KiB pipe, so a tee of it fits the copy's pipe whole.
constexpr std::size_t kTail = 48 << 10;
constexpr std::size_t kFirstBytes = std::size_t{3} << 20;

TEST(LargeReplyTest, ReachesTheHostExactlyWhileItsEndWaitsInAPipe) {
  const Case cases[] = {
      {"read slowly, a text as large follows", false, kFirstBytes},
      {"teed, a text as large follows", true, kFirstBytes},
      {"read slowly, a text under 1 MiB follows", false, 300 << 10},
      {"teed, a text under 1 MiB follows", true, 300 << 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string first = patternBytes(kFirstBytes, 1);
    const std::string second = patternBytes(c.secondBytes, 2);
    writeTextFile(dir / "first", first);
    writeTextFile(dir / "second", second);
    const std::string firstLine = resultLine(1, first);
    const std::string secondLine = resultLine(2, second);

    AgentProcess agent;
    agent.hello();
    Pipe copy;
    ASSERT_GE(copy.readEnd(), 0);
    // Where the system has no tee(2), there is no such copy to keep exact.
    if (c.teed && teePipe(agent.outputFd(), copy.writeEnd(), 0) < 0 && errno == ENOSYS) continue;

    agent.request(1, fsRequest("readFile", {{"path", dir / "first"}}));
    // All but the end, in small steps with pauses: a host that reads slowly.
    std::string got;
    const std::size_t head = firstLine.size() - kTail;
    while (got.size() < head) {
      const std::size_t step = std::min<std::size_t>(16 << 10, head - got.size());
      if (c.teed) {
        ASSERT_TRUE(awaitBytesInPipe(agent, 1)) << "the reply stopped after " << got.size() << " bytes";
        long n = teePipe(agent.outputFd(), copy.writeEnd(), step);
        if (n < 0 && errno == EAGAIN) continue;
        ASSERT_GT(n, 0) << std::strerror(errno);
        got += copy.read(static_cast<std::size_t>(n));
        ASSERT_EQ(agent.readBytes(static_cast<std::size_t>(n)).size(), static_cast<std::size_t>(n));
      } else {
        got += agent.readBytes(step);
      }
      std::this_thread::sleep_for(1ms);
    }
    // The rest of the first reply is in the agent's pipe; a tee keeps its
    // copy, and the agent's pipe is read empty.
    ASSERT_TRUE(awaitBytesInPipe(agent, kTail));
    if (c.teed) {
      ASSERT_EQ(teePipe(agent.outputFd(), copy.writeEnd(), kTail), static_cast<long>(kTail));
      ASSERT_EQ(agent.readBytes(kTail).size(), kTail);
    }
    // The first request has ended by now; the second one's text is made,
    // in full, before its reply is written.
    std::this_thread::sleep_for(200ms);
    agent.request(2, fsRequest("readFile", {{"path", dir / "second"}}));
    ASSERT_TRUE(awaitBytesInPipe(agent, c.teed ? 1 : kTail + 1));

    got += c.teed ? copy.read(kTail) : agent.readBytes(kTail);
    EXPECT_TRUE(got == firstLine) << "the first reply changed after it was sent";
    EXPECT_TRUE(agent.readBytes(secondLine.size(), 60s * timeScale()) == secondLine);
    agent.closeInput();
    EXPECT_EQ(agent.exitCode(), 0);
  }
}

}  // namespace
}  // namespace korvel::test
