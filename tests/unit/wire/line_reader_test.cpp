// The line limit where the line feed lies beyond what the reader may hold:
// the reader must refuse the line, not hand over what it has as a line once
// its buffer is full. The reader's memory: it takes room as a line arrives,
// and a line it gets no room for is read to its end and dropped, with the
// lines after it intact.
#include "core/wire/line_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "agent_process.hpp"
#include "core/memory/large_memory.hpp"
#include "core/sys/limits.hpp"
#include "core/sys/unique_fd.hpp"

namespace korvel {
namespace {

constexpr std::string_view kRequest = R"({"kind":"request","id":1,"operation":"none"})";

// A file holding text, open for reading from its start.
UniqueFd inputOf(const test::TempDir& dir, const std::string& text) {
  test::writeTextFile(dir / "input", text);
  return UniqueFd(::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(LineReader, ALineLongerThanTheReaderHoldsIsTooLong) {
  // 100 MiB of padding passes both the limit and the block the reader keeps
  // for the longest line, so the line feed is never in its buffer.
  const std::string padding(std::size_t{100} << 20, ' ');
  ASSERT_GT(kRequest.size() + padding.size(), kMaxLineBytes + (std::size_t{2} << 20));
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"line feed after the padding", std::string(kRequest) + padding + "\n" + std::string(kRequest) + "\n"},
      {"input ends after the padding", std::string(kRequest) + padding},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    UniqueFd fd = inputOf(dir, c.input);
    ASSERT_TRUE(fd) << c.name;
    LineReader reader(fd.get());
    std::string_view line;
    EXPECT_EQ(reader.next(line), LineReader::Status::tooLong) << c.name;
  }
}

// Large blocks come from calls the test chooses, until it ends.
class LargeMemoryCalls {
 public:
  explicit LargeMemoryCalls(LargeMemory calls) : saved_(largeMemory()) { useLargeMemory(calls); }
  ~LargeMemoryCalls() { useLargeMemory(saved_); }

 private:
  LargeMemory saved_;
};

std::atomic<std::size_t> largestBlock{0};
void noteSize(std::size_t bytes) {
  std::size_t seen = largestBlock.load();
  while (bytes > seen && !largestBlock.compare_exchange_weak(seen, bytes)) {
  }
}
void* countedMap(std::size_t bytes) noexcept {
  noteSize(bytes);
  return std::malloc(bytes);
}
void* countedResize(void* block, std::size_t, std::size_t bytes) noexcept {
  noteSize(bytes);
  return std::realloc(block, bytes);
}
void freeBlock(void* block, std::size_t) noexcept { std::free(block); }
void* refusedMap(std::size_t) noexcept { return nullptr; }
void* refusedResize(void*, std::size_t, std::size_t) noexcept { return nullptr; }

std::string requestWithData(std::size_t dataBytes, std::string_view tail) {
  std::string line = R"({"kind":"request","operation":"fs","method":"writeFile","data":")";
  line.append(dataBytes, 'A');
  line += "\",";
  line += tail;
  return line;
}

TEST(LineReader, TakesRoomAsTheLineArrives) {
  LargeMemoryCalls calls({countedMap, freeBlock, countedResize});
  largestBlock = 0;
  test::TempDir dir;
  const std::string line = requestWithData(std::size_t{5} << 20, R"("id":1})" "\n");
  UniqueFd fd = inputOf(dir, line + std::string(kRequest) + "\n");
  ASSERT_TRUE(fd);
  LineReader reader(fd.get());
  std::string_view got;
  ASSERT_EQ(reader.next(got), LineReader::Status::line);
  EXPECT_TRUE(got == line);
  ASSERT_EQ(reader.next(got), LineReader::Status::line);
  EXPECT_EQ(got, std::string(kRequest) + "\n");
  // Twice the line at most, not the longest line's room.
  EXPECT_GT(largestBlock.load(), line.size());
  EXPECT_LE(largestBlock.load(), 2 * line.size() + (std::size_t{2} << 20));
}

// Lines of 6 MiB pass the 4 MiB that the C library's realloc serves, and
// the large blocks beyond it are refused.
TEST(LineReader, ALineWithoutRoomIsReadToItsEndScannedAndDropped) {
  LargeMemoryCalls calls({refusedMap, freeBlock, refusedResize});
  constexpr std::size_t kData = std::size_t{6} << 20;
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::uint64_t> id;
    HeaderScan::Kind kind;
    bool followed;  // by kRequest, which must come out whole
  };
  const Case cases[] = {
      {"id after the data", requestWithData(kData, R"("id":5})" "\n") + std::string(kRequest) + "\n", 5,
       HeaderScan::Kind::request, true},
      {"a cancel", requestWithData(kData, R"("kind":"cancel","id":6})" "\r\n") + std::string(kRequest) + "\n", 6,
       HeaderScan::Kind::cancel, true},
      {"no id", requestWithData(kData, R"("x":5})" "\n") + std::string(kRequest) + "\n", std::nullopt,
       HeaderScan::Kind::request, true},
      {"the last line, cut short", requestWithData(kData, R"("id":7)"), std::nullopt, HeaderScan::Kind::unknown,
       false},
      {"the last line, without line feed", requestWithData(kData, R"("id":8})"), 8, HeaderScan::Kind::request,
       false},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    UniqueFd fd = inputOf(dir, c.input);
    ASSERT_TRUE(fd) << c.name;
    LineReader reader(fd.get());
    std::string_view line;
    ASSERT_EQ(reader.next(line), LineReader::Status::dropped) << c.name;
    EXPECT_EQ(reader.dropped().id(), c.id) << c.name;
    EXPECT_EQ(reader.dropped().kind(), c.kind) << c.name;
    if (c.followed) {
      ASSERT_EQ(reader.next(line), LineReader::Status::line) << c.name;
      EXPECT_EQ(line, std::string(kRequest) + "\n") << c.name;
    }
    EXPECT_EQ(reader.next(line), LineReader::Status::end) << c.name;
  }
}

// Dropped or not, a line over the limit ends the input.
TEST(LineReader, ADroppedLineLongerThanTheLimitIsTooLong) {
  LargeMemoryCalls calls({refusedMap, freeBlock, refusedResize});
  test::TempDir dir;
  UniqueFd fd = inputOf(dir, requestWithData(kMaxLineBytes, R"("id":5})" "\n") + std::string(kRequest) + "\n");
  ASSERT_TRUE(fd);
  LineReader reader(fd.get());
  std::string_view line;
  EXPECT_EQ(reader.next(line), LineReader::Status::tooLong);
}

std::atomic<int> mapCalls{0};
void* mapCounted(std::size_t bytes) noexcept {
  ++mapCalls;
  return std::malloc(bytes);
}

void writeAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    ASSERT_GT(n, 0);
    at += static_cast<std::size_t>(n);
  }
}

// A long line's block goes to its taker, the line's bytes with it, while
// the reader reads on from the bytes that came after the line; given back,
// the block serves the next long line instead of a fresh one.
TEST(LineReader, ALongLineIsTakenWithItsBlockWhichServesTheNextOne) {
  LargeMemoryCalls calls({mapCounted, freeBlock, countedResize});
  mapCalls = 0;
  const std::string first = requestWithData(std::size_t{6} << 20, R"("id":1})" "\n");
  const std::string second = requestWithData(std::size_t{5} << 20, R"("id":2})" "\n");
  const std::string shortLine = std::string(kRequest) + "\n";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  std::promise<void> firstBack;
  std::thread writer([&, back = firstBack.get_future()]() mutable {
    writeAll(writeEnd.get(), first + shortLine);
    back.wait();
    writeAll(writeEnd.get(), second + shortLine);
    writeEnd.reset();
  });
  // However the test ends, the writer is let go and what it writes is read
  // to its end, so that it finishes and is joined.
  bool released = false;
  auto release = [&] {
    if (!std::exchange(released, true)) firstBack.set_value();
  };
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } joinWriter{[&] {
    release();
    char rest[65536];
    while (::read(readEnd.get(), rest, sizeof rest) > 0) {
    }
    writer.join();
  }};
  LineReader reader(readEnd.get());
  std::string_view got;
  ASSERT_EQ(reader.next(got), LineReader::Status::line);
  ASSERT_TRUE(got == first);
  std::optional<LineBlock> block = reader.takeLine();
  ASSERT_TRUE(block.has_value());
  // The line is the taker's now: writing over it leaves the reader's bytes alone.
  std::fill_n(const_cast<char*>(got.data()), got.size(), 'x');
  std::string_view next;
  ASSERT_EQ(reader.next(next), LineReader::Status::line);
  EXPECT_EQ(next, shortLine);
  EXPECT_FALSE(reader.takeLine().has_value()) << "a short line lives in the small buffer";
  EXPECT_EQ(got.find_first_not_of('x'), std::string_view::npos);
  const int mapsForTheFirst = mapCalls.load();
  block.reset();
  release();
  ASSERT_EQ(reader.next(got), LineReader::Status::line);
  EXPECT_TRUE(got == second);
  EXPECT_EQ(mapCalls.load(), mapsForTheFirst) << "the block given back was not used";
  ASSERT_EQ(reader.next(got), LineReader::Status::line);
  EXPECT_EQ(got, shortLine);
  EXPECT_EQ(reader.next(got), LineReader::Status::end);
}

}  // namespace
}  // namespace korvel
