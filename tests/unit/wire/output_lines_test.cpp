#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sys/unique_fd.hpp"
#include "core/wire/output_writer.hpp"

namespace korvel {
namespace {

// Short lines are built before the output lock is taken and long ones are
// streamed in pieces under it: whichever way each goes, lines written from
// many threads at once arrive whole and one after the other.
TEST(OutputLines, ShortAndLongLinesFromManyThreadsNeverInterleave) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  OutputWriter writer(writeEnd.get());

  constexpr int kThreads = 8;
  constexpr int kLinesEach = 40;
  // Past the 64 KiB below which a line is built whole in memory.
  const std::string longText(200 * 1024, 'L');
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(readEnd.get(), buf, sizeof buf)) > 0;)
      received.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        Reply line = Reply::object();
        line.set("n", Reply::unsignedInteger(static_cast<std::uint64_t>(t * kLinesEach + i)));
        line.set("text", (t + i) % 4 == 0 ? Reply(longText) : Reply(std::string(100, 's')));
        writer.writeLine(std::move(line));
      }
    });
  }
  for (auto& w : writers) w.join();
  writeEnd.reset();
  reader.join();

  std::set<int> seen;
  std::size_t start = 0;
  while (start < received.size()) {
    std::size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string_view line(received.data() + start, end - start);
    start = end + 1;
    auto comma = line.find(',');
    ASSERT_EQ(line.substr(0, 5), "{\"n\":");
    ASSERT_NE(comma, std::string_view::npos);
    int n = std::stoi(std::string(line.substr(5, comma - 5)));
    int t = n / kLinesEach, i = n % kLinesEach;
    const std::string text = (t + i) % 4 == 0 ? longText : std::string(100, 's');
    EXPECT_TRUE(line.substr(comma) == ",\"text\":\"" + text + "\"}") << "line " << n << " was broken up";
    EXPECT_TRUE(seen.insert(n).second) << "line " << n << " twice";
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

// While a line waits for a reader that takes nothing, the time of its last
// progress stands still; reading moves it on; once the line is out, no line
// is under way.
TEST(OutputLines, StalledSinceShowsWhetherTheReaderTakesTheLine) {
  using namespace std::chrono_literals;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  OutputWriter writer(writeEnd.get());
  EXPECT_FALSE(writer.stalledSince());

  const std::size_t lineBytes = (std::size_t{4} << 20) + 3;  // the text, its quotes, the line feed
  std::thread writing([&] { writer.writeLine(Reply(std::string(std::size_t{4} << 20, 'x'))); });
  // Once the pipe takes no more, the writer is held in its next write; the
  // pause covers the few instructions between its last write and the note.
  auto pipeFull = [&] {
    pollfd slot{writeEnd.get(), POLLOUT, 0};
    return ::poll(&slot, 1, 0) == 0;
  };
  while (!writer.stalledSince() || !pipeFull()) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(200ms);
  const auto stalled = *writer.stalledSince();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(writer.stalledSince(), stalled);

  std::size_t got = 0;
  char buf[65536];
  // Failures here are not fatal: the line is read to its end whatever
  // happens, so that the writing thread finishes and is joined.
  auto readUpTo = [&](std::size_t bytes) {
    while (got < bytes) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) {
        ADD_FAILURE() << "the line ended after " << got << " bytes";
        return;
      }
      got += static_cast<std::size_t>(n);
    }
  };
  readUpTo(std::size_t{1} << 20);
  for (int i = 0; i < 20000 && writer.stalledSince() == stalled; ++i) std::this_thread::sleep_for(1ms);
  auto moved = writer.stalledSince();
  EXPECT_TRUE(moved);
  if (moved) EXPECT_GT(*moved, stalled);

  readUpTo(lineBytes);
  writing.join();
  EXPECT_FALSE(writer.stalledSince());
}

}  // namespace
}  // namespace korvel
