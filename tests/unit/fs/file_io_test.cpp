// The bounded read and writeEveryByte against descriptors that misbehave on
// purpose: the system-call seam lets a test decide what each read or write
// returns.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/memory/memory_budget.hpp"
#include "core/wire/base64.hpp"

#include "fs/file_io.hpp"

namespace korvel::fs {
namespace {

// What the fake system calls saw and what they answer next. One test at a
// time uses it; the fakes are plain functions, as the seam requires.
struct Script {
  std::vector<std::size_t> requested;  // the size of every call
  std::vector<ssize_t> answers;        // -2 means "fail with EINTR", else the result
  std::size_t next = 0;
  std::string written;
  std::size_t consumed = 0;
  std::size_t sourceLength = SIZE_MAX;  // for reads: end of file after this many bytes
  bool record = true;
};
Script script;

ssize_t answer(std::size_t n) {
  script.requested.push_back(n);
  ssize_t a = script.next < script.answers.size() ? script.answers[script.next++] : static_cast<ssize_t>(n);
  if (a == -2) {
    errno = EINTR;
    return -1;
  }
  if (a == -3) {
    errno = ENOSPC;
    return -1;
  }
  return std::min<ssize_t>(a, static_cast<ssize_t>(n));
}

ssize_t fakeWrite(int, const void* data, std::size_t n) {
  ssize_t r = answer(n);
  if (r > 0 && script.record) script.written.append(static_cast<const char*>(data), static_cast<std::size_t>(r));
  return r;
}

// A source of 'x' bytes, endless unless sourceLength says otherwise.
ssize_t fakeRead(int, void* data, std::size_t n) {
  ssize_t r = answer(std::min(n, script.sourceLength - script.consumed));
  if (r > 0) {
    std::fill_n(static_cast<char*>(data), r, 'x');
    script.consumed += static_cast<std::size_t>(r);
  }
  return r;
}

// The large-buffer budget for the reads that do not look at it, as a fresh
// agent has it.
MemoryBudget& freshBudget() {
  static MemoryBudget budget(kLargeBufferBudget, kBudgetPatience, kBudgetStopPatience);
  return budget;
}

// The plain bounded read, the oracle of readBoundedBase64: every byte from
// the offset, refused above the limit.
Result<ByteBuffer> readBounded(int fd, ReadCall read) {
  ByteBuffer buffer(std::size_t{64} << 10);
  std::size_t filled = 0;
  while (filled < kReadAllowance) {
    if (filled == buffer.size()) buffer.resize(std::min(buffer.size() * 2, kReadAllowance));
    ssize_t got = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fromSystemError(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kContentLimit) return fail(invalidArgument(kTooLarge));
  buffer.resize(filled);
  return buffer;
}

// The bytes whose text readBoundedBase64 hands back.
Result<ByteBuffer> readBoundedBytes(int fd, ReadCall read = ::read) {
  auto text = readBoundedBase64(fd, freshBudget(), read);
  if (!text) return fail(std::move(text.error()));
  auto bytes = base64::decode(std::string_view(reinterpret_cast<const char*>(text->text.data()), text->text.size()));
  if (!bytes) return fail(ioError("the text is not Base64"));
  return std::move(*bytes);
}

class FileIo : public ::testing::Test {
 protected:
  void SetUp() override { script = Script{}; }
  const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }
};

TEST_F(FileIo, WriteAllContinuesShortWritesAndRetriesInterrupts) {
  const std::string data = "0123456789";
  script.answers = {3, -2, 1, -2, -2, 100};
  ASSERT_TRUE(writeEveryByte(7, bytes(data), data.size(), fakeWrite));
  EXPECT_EQ(script.written, data);
  EXPECT_EQ(script.requested, (std::vector<std::size_t>{10, 7, 7, 6, 6, 6}));
}

TEST_F(FileIo, WriteAllRefusesAWriteThatWritesNothing) {
  const std::string data = "abcdef";
  script.answers = {2, 0};
  auto r = writeEveryByte(7, bytes(data), data.size(), fakeWrite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (AgentError{"failed to write whole buffer", "EIO"}));
  EXPECT_EQ(script.written, "ab");
}

TEST_F(FileIo, WriteAllReportsTheSystemError) {
  script.answers = {-3};
  auto r = writeEveryByte(7, bytes("abc"), 3, fakeWrite);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fromSystemError(ENOSPC));

  // The same through a real descriptor that is always full, where the system
  // has one.
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0 && errno == ENOENT) GTEST_SKIP() << "this system has no /dev/full";
  ASSERT_GE(full, 0);
  auto real = writeEveryByte(full, bytes("abc"), 3);
  ::close(full);
  ASSERT_FALSE(real);
  EXPECT_EQ(real.error().code, "EIO");
  EXPECT_EQ(real.error().message, "No space left on device (os error 28)");
}

TEST_F(FileIo, WriteAllOfNothingMakesNoCall) {
  ASSERT_TRUE(writeEveryByte(7, nullptr, 0, fakeWrite));
  EXPECT_TRUE(script.requested.empty());
}

TEST_F(FileIo, WriteAllHandsAtMostTwoGiBLessOneToOneCall) {
  // 3 GiB of address space that is never touched: the fake write does not
  // look at the bytes, so nothing is allocated.
  const std::size_t size = std::size_t{3} << 30;
  void* region = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  script.record = false;
  auto r = writeEveryByte(7, static_cast<const std::uint8_t*>(region), size, fakeWrite);
  ::munmap(region, size);
  ASSERT_TRUE(r);
  EXPECT_EQ(script.requested, (std::vector<std::size_t>{2147483647, size - 2147483647}));
}

TEST_F(FileIo, ReadBoundedStopsAtTheAllowanceOfAnEndlessSource) {
  script.answers = {-2, 1000, -2};  // then every read is filled completely
  auto r = readBoundedBytes(7, fakeRead);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), invalidArgument("File exceeds the 64 MiB limit"));
  EXPECT_EQ(script.consumed, kReadAllowance);
  for (std::size_t n : script.requested) EXPECT_LE(n, kReadAllowance);
}

TEST_F(FileIo, ReadBoundedTakesExactlyTheLimit) {
  script.sourceLength = kContentLimit;
  auto r = readBoundedBytes(7, fakeRead);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kContentLimit);
}

TEST_F(FileIo, ReadBoundedReadsFromTheOffsetAndLeavesItAtTheEnd) {
  char path[] = "/tmp/korvel-file-io-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const std::string content(200000, 'q');
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  auto first = readBoundedBytes(fd);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), content.size() - 5);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(content.size()));
  auto second = readBoundedBytes(fd);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
  ::close(fd);
}

TEST_F(FileIo, ReadBoundedGrowsForSourcesOfUnknownLength) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Several times the first buffer, fed while the read runs.
  std::string content;
  for (int i = 0; content.size() < 1000000; ++i) content += std::to_string(i) + ",";
  std::thread feeder([&] {
    for (std::size_t off = 0; off < content.size();) {
      ssize_t n = ::write(p[1], content.data() + off, std::min<std::size_t>(4096, content.size() - off));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(p[1]);
  });
  auto r = readBoundedBytes(p[0]);
  feeder.join();
  ::close(p[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(r->begin(), r->end()), content);
}

TEST_F(FileIo, ReadBoundedReportsTheSystemError) {
  int d = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  auto r = readBoundedBytes(d);
  ::close(d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fromSystemError(EISDIR));
}

// ---- readBoundedBase64 against the plain read ----

// A source whose byte at offset i is i * 7 + i / 251, so that a piece
// encoded out of place or twice shows in the text.
ssize_t patternRead(int, void* data, std::size_t n) {
  ssize_t r = answer(std::min(n, script.sourceLength - script.consumed));
  for (ssize_t i = 0; i < r; ++i) {
    const std::size_t at = script.consumed + static_cast<std::size_t>(i);
    static_cast<std::uint8_t*>(data)[i] = static_cast<std::uint8_t>(at * 7 + at / 251);
  }
  if (r > 0) script.consumed += static_cast<std::size_t>(r);
  return r;
}

std::string textOf(const Base64Text& t) { return std::string(t.text.begin(), t.text.end()); }

std::string base64Of(const ByteBuffer& b) { return base64::encode(b.data(), b.size()); }

struct TempFile {
  std::string path = "/tmp/korvel-file-io-XXXXXX";
  int fd = ::mkstemp(path.data());
  ~TempFile() {
    ::unlink(path.c_str());
    ::close(fd);
  }
};

// Whatever the source does (short reads of every remainder modulo 3, EINTR,
// end of input anywhere, an endless source), the text is that of the bytes
// readBounded returns, or the same error.
TEST_F(FileIo, ReadBoundedBase64IsTheTextOfWhatReadBoundedReads) {
  struct Case {
    std::size_t length;
    std::vector<ssize_t> answers;
  };
  const std::vector<Case> cases{
      {0, {}},          {1, {}},          {2, {-2, 1, 1}},      {5, {1, 1, 1, 1, 1}}, {100000, {2, 4, 7, -2, 5000}},
      {1000001, {1}},   {kContentLimit, {}}, {kContentLimit + 1, {}}, {SIZE_MAX, {-2, 1000}},
  };
  for (const auto& c : cases) {
    script = Script{};
    script.sourceLength = c.length;
    script.answers = c.answers;
    auto bytes = readBounded(-1, patternRead);
    script = Script{};
    script.sourceLength = c.length;
    script.answers = c.answers;
    auto text = readBoundedBase64(-1, freshBudget(), patternRead);
    ASSERT_EQ(bool(bytes), bool(text)) << c.length;
    if (!bytes) {
      EXPECT_EQ(text.error(), bytes.error()) << c.length;
      continue;
    }
    EXPECT_EQ(textOf(*text), base64Of(*bytes)) << c.length;
    for (std::size_t n : script.requested) EXPECT_LE(n, kReadAllowance);
  }
}

// A regular file that grows while it is read outgrows the reservation its
// size asked for: the text grows with it, and is the whole content from the
// start offset, with the offset at its end.
int growingFd = -1;
std::string growth;
ssize_t growingRead(int fd, void* data, std::size_t n) {
  if (!growth.empty()) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    EXPECT_EQ(::pwrite(growingFd, growth.data(), growth.size(), ::lseek(fd, 0, SEEK_END)),
              static_cast<ssize_t>(growth.size()));
    ::lseek(fd, at, SEEK_SET);
    growth.clear();
  }
  return ::read(fd, data, n);
}

TEST_F(FileIo, ReadBoundedBase64ReadsAGrowingFileToItsEnd) {
  TempFile file;
  ASSERT_GE(file.fd, 0);
  std::string content(3 << 20, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 509);
  ASSERT_EQ(::write(file.fd, content.data(), 2 << 20), 2 << 20);
  ASSERT_EQ(::lseek(file.fd, 3, SEEK_SET), 3);
  growingFd = file.fd;
  growth = content.substr(2 << 20);
  auto text = readBoundedBase64(file.fd, freshBudget(), growingRead);
  ASSERT_TRUE(text);
  const std::string expected = content.substr(3);
  EXPECT_EQ(textOf(*text), base64::encode(reinterpret_cast<const std::uint8_t*>(expected.data()), expected.size()));
  EXPECT_EQ(::lseek(file.fd, 0, SEEK_CUR), static_cast<off_t>(content.size()));
}

// When the budget is spent the read waits for it, holding nothing, and goes
// on once bytes are given back; its text holds its reservation until the
// text is gone.
TEST_F(FileIo, ReadBoundedBase64WaitsForTheBudgetInsteadOfFailing) {
  TempFile file;
  ASSERT_GE(file.fd, 0);
  const std::string content(2 << 20, 'k');
  ASSERT_EQ(::write(file.fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(::lseek(file.fd, 0, SEEK_SET), 0);
  MemoryBudget budget(kLargeBufferBudget, kBudgetPatience, kBudgetStopPatience);
  MemoryReservation others = budget.reserve(budget.capacity() - budget.held() - (1 << 20));
  std::atomic<bool> done{false};
  Result<Base64Text> text = fail(ioError("not yet"));
  std::thread request([&] {
    text = readBoundedBase64(file.fd, budget);
    done = true;
  });
  while (budget.waiting() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done);
  const std::size_t before = budget.held() - others.bytes();
  others.reset();
  request.join();
  ASSERT_TRUE(text);
  EXPECT_EQ(textOf(*text), base64::encode(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
  EXPECT_GE(text->memory.bytes(), text->text.size());
  EXPECT_EQ(budget.held(), before + text->memory.bytes());
  text = fail(ioError("gone"));
  EXPECT_EQ(budget.held(), before);
}

// A source that tells no length (a pipe, a FIFO) reserves nothing up front
// and grows its text only for bytes it has read, without waiting: with the
// budget spent by others, it still reads to its end, over the capacity.
TEST_F(FileIo, ReadBoundedBase64OfAnUnknownLengthNeverWaitsForTheBudget) {
  MemoryBudget budget(kLargeBufferBudget, kBudgetPatience, kBudgetStopPatience);
  MemoryReservation others = budget.reserve(budget.capacity() - budget.held());
  const std::size_t before = budget.held() - others.bytes();
  script = Script{};
  script.sourceLength = std::size_t{3} << 20;
  std::atomic<bool> done{false};
  Result<Base64Text> text = fail(ioError("not yet"));
  std::thread request([&] {
    text = readBoundedBase64(-1, budget, patternRead);
    done = true;
  });
  for (int i = 0; i < 3000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(done) << "the read waited for the budget";
  EXPECT_EQ(budget.overdrafts(), 0u);
  others.reset();  // ends a wait in any case, so the test ends
  request.join();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.size(), base64::encodedSize(script.sourceLength));
  EXPECT_GE(text->memory.bytes(), text->text.size());
  EXPECT_EQ(budget.held(), before + text->memory.bytes());
}

}  // namespace
}  // namespace korvel::fs
