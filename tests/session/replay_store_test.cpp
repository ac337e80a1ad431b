// The replay store on its own: what it counts as lines, where each line
// starts, how many lines end at or before an offset, what dropping keeps,
// and the pieces it hands out for writing, across the chunks it reads into.
#include "replay_store.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvel::session {
namespace {

// Appends text as reads of at most step bytes would, never more than the
// room writable() offers.
void append(ReplayStore& store, const std::string& text, std::size_t step = 7) {
  for (std::size_t done = 0; done < text.size();) {
    auto [room, size] = store.writable();
    const std::size_t n = std::min({size, step, text.size() - done});
    std::copy_n(text.data() + done, n, room);
    store.commit(n);
    done += n;
  }
}

// The bytes from offset to the end, as pieces() hands them out (max pieces
// a call, called again from where the last stopped).
std::string bytesFrom(const ReplayStore& store, std::uint64_t offset, int max = 64) {
  std::string out;
  while (offset < store.end()) {
    std::vector<iovec> iov(static_cast<std::size_t>(max));
    const int count = store.pieces(offset, iov.data(), max);
    if (count <= 0) break;
    for (int i = 0; i < count; ++i) {
      out.append(static_cast<const char*>(iov[static_cast<std::size_t>(i)].iov_base),
                 iov[static_cast<std::size_t>(i)].iov_len);
      offset += iov[static_cast<std::size_t>(i)].iov_len;
    }
  }
  return out;
}

TEST(ReplayStore, CountsCompleteLinesAndKnowsWhereEachStarts) {
  ReplayStore store;
  EXPECT_EQ(store.lines(), 0u);
  append(store, "one\ntwo\n\nfour\npart");
  EXPECT_EQ(store.lines(), 4u);  // the empty third line counts, the partial one not
  EXPECT_EQ(store.end(), 18u);
  EXPECT_EQ(store.bytes(), 18u);
  const std::uint64_t starts[] = {0, 4, 8, 9, 14};  // of lines 1 to 5
  for (std::uint64_t n = 0; n <= 4; ++n) EXPECT_EQ(store.startOfLineAfter(n), starts[n]) << n;
  append(store, "\n");
  EXPECT_EQ(store.lines(), 5u);
}

// linesThrough(offset) counts the lines whose line feed lies before offset:
// an offset just past a line feed counts that line, one byte short does not.
TEST(ReplayStore, LinesThroughCountsALineOnceItsLineFeedIsIn) {
  ReplayStore store;
  append(store, "aa\nb\n\nccc\ntail");  // line ends at 3, 5, 6, 10
  struct Case {
    std::uint64_t offset;
    std::uint64_t lines;
  };
  const Case cases[] = {{0, 0}, {2, 0}, {3, 1}, {4, 1}, {5, 2}, {6, 3}, {9, 3}, {10, 4}, {14, 4}};
  for (const auto& c : cases) EXPECT_EQ(store.linesThrough(c.offset), c.lines) << "offset " << c.offset;
  // After a drop the count still counts from the first line.
  store.dropThrough(2);
  for (const auto& c : cases) {
    if (c.offset >= 5) {
      EXPECT_EQ(store.linesThrough(c.offset), c.lines) << "offset " << c.offset << " after the drop";
    }
  }
}

TEST(ReplayStore, DroppingKeepsTheLinesAfterAndThePartialLine) {
  ReplayStore store;
  append(store, "one\ntwo\nthree\npart");
  store.dropThrough(2);
  EXPECT_EQ(store.dropped(), 2u);
  EXPECT_EQ(store.lines(), 3u);
  EXPECT_EQ(store.bytes(), 10u);  // "three\npart"
  EXPECT_EQ(store.startOfLineAfter(2), 8u);
  EXPECT_EQ(bytesFrom(store, store.startOfLineAfter(2)), "three\npart");
  // Never below what is dropped already, never past the complete lines.
  store.dropThrough(1);
  EXPECT_EQ(store.dropped(), 2u);
  store.dropThrough(99);
  EXPECT_EQ(store.dropped(), 3u);
  EXPECT_EQ(store.bytes(), 4u);
  EXPECT_EQ(bytesFrom(store, store.startOfLineAfter(3)), "part");
  append(store, "\nnext\n");
  EXPECT_EQ(store.lines(), 5u);
  EXPECT_EQ(bytesFrom(store, store.startOfLineAfter(3)), "part\nnext\n");
}

// Lines longer than a chunk, and lines across chunk boundaries: every piece
// handed out is what was read, in order, however few pieces a call may
// return; dropping frees whole chunks and keeps what is after.
TEST(ReplayStore, PiecesSpanChunksInOrder) {
  ReplayStore store;
  std::string text;
  for (int i = 0; i < 5; ++i) {
    text += std::string(700000 + static_cast<std::size_t>(i) * 300000, static_cast<char>('a' + i));
    text += '\n';
  }
  text += "partial";
  append(store, text, 1 << 16);
  ASSERT_EQ(store.lines(), 5u);
  ASSERT_EQ(store.end(), text.size());
  EXPECT_EQ(bytesFrom(store, 0), text);
  EXPECT_EQ(bytesFrom(store, 0, 1), text);
  const std::uint64_t third = store.startOfLineAfter(2);
  EXPECT_EQ(bytesFrom(store, third + 5, 1), text.substr(third + 5));
  store.dropThrough(3);
  EXPECT_EQ(store.bytes(), text.size() - store.startOfLineAfter(3));
  EXPECT_EQ(bytesFrom(store, store.startOfLineAfter(3)), text.substr(store.startOfLineAfter(3)));
  EXPECT_EQ(store.linesThrough(store.end()), 5u);
  // Reads go on into the kept chunks and fresh ones.
  append(store, "\n" + std::string(1500000, 'z') + "\n", 1 << 18);
  EXPECT_EQ(store.lines(), 7u);
  EXPECT_EQ(bytesFrom(store, store.startOfLineAfter(5)), "partial\n" + std::string(1500000, 'z') + "\n");
}

// The store reads into chunks of 1 MiB. A kept line that starts on the last
// bytes of a chunk, on its first or just after keeps every byte when the
// lines before it are dropped.
TEST(ReplayStore, ADropKeepsALineThatStartsWhereChunksMeet) {
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  for (std::size_t first = kChunk - 2; first <= kChunk + 2; ++first) {
    SCOPED_TRACE(first);
    ReplayStore store;
    const std::string kept = "kept line\n";
    append(store, std::string(first - 1, 'x') + "\n" + kept + "more", 1 << 16);
    store.dropThrough(1);
    EXPECT_EQ(store.startOfLineAfter(1), first);
    EXPECT_EQ(bytesFrom(store, store.startOfLineAfter(1)), kept + "more");
    EXPECT_EQ(store.bytes(), kept.size() + 4);
  }
}

}  // namespace
}  // namespace korvel::session
