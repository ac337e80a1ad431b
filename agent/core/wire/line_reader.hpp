#pragma once
// Splits standard input into lines with read(2) into one growing buffer and
// memchr for the line feed. A line is at most kMaxLineBytes bytes, its line
// feed included; the reader never buffers more than that plus one read, and
// grows its buffer only as a line arrives. A line the system has no memory
// for is read to its end all the same, scanned in passing for its "id" and
// "kind" (core/wire/header_scan.hpp) and dropped. A
// descriptor with O_NONBLOCK is waited on with wait when it has nothing to
// give. Given a stop descriptor, the reader waits for its input and that
// descriptor together before every read, and stops once the latter turns
// readable.
//
// A long line's block can be handed to the request it carries (takeLine):
// the request then works on the line's bytes where they lie, and the reader
// goes on in another buffer. Given back, the block is kept for the next long
// line instead of a fresh one (one block at most; a fresh block costs a
// page fault on the first touch of each page).
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "core/memory/large_memory.hpp"
#include "core/sys/limits.hpp"
#include "core/wire/header_scan.hpp"
#include "core/wire/ready_wait.hpp"

namespace korvel {

namespace detail {
// How a reader's buffer goes back: free for the small buffer, the block's
// own calls for a large one.
struct LineBufferRelease {
  std::size_t mappedBytes;  // 0: from realloc
  LargeMemory memory;       // for a mapped block
  void operator()(char* p) const noexcept;
};
using LineBuffer = std::unique_ptr<char, LineBufferRelease>;
// The one large block a reader keeps for its next long line; shared with
// the blocks it handed out, which may come back on any thread.
class SpareLineBlock;
}  // namespace detail

// A large block that held a line, now its taker's, bytes and all. When it
// goes (on any thread) it is kept for the reader's next long line if the
// reader keeps none, and goes back to the system otherwise.
class LineBlock {
 public:
  LineBlock() = default;
  LineBlock(LineBlock&&) noexcept = default;
  LineBlock& operator=(LineBlock&& other) noexcept;
  ~LineBlock();

 private:
  friend class LineReader;
  LineBlock(detail::LineBuffer block, std::shared_ptr<detail::SpareLineBlock> spare) noexcept
      : block_(std::move(block)), spare_(std::move(spare)) {}
  void giveBack() noexcept;

  detail::LineBuffer block_{nullptr, detail::LineBufferRelease{0, {}}};
  std::shared_ptr<detail::SpareLineBlock> spare_;
};

// What makes a LineReader stop: a descriptor and the wait for it beside the
// input; none without a wait.
struct InputStop {
  int fd = -1;
  InputWait wait = nullptr;
};

class LineReader {
 public:
  // dropped: the line did not fit in the memory the system gave; it has
  // been read to its end (or to the end of input) and dropped, and
  // dropped() tells what was seen of it. error also stands for a reader
  // that cannot get even its first buffer.
  enum class Status { line, end, tooLong, error, stopped, dropped };

  explicit LineReader(int fd, ReadyWait wait = nullptr, InputStop stop = {}) : fd_(fd), wait_(wait), stop_(stop) {}

  // On Status::line, line views the bytes up to and including the line feed
  // (or the last bytes before end of input); it stays valid until the next
  // call.
  Status next(std::string_view& line);

  // After Status::dropped: the scan of the line's bytes.
  const HeaderScan& dropped() const { return scan_; }

  // Gives back the room beyond the bytes not yet handed out and one more
  // read, and the block kept for long lines, for when memory is short (a
  // dropped line shrinks the buffer by itself). The last line's view becomes
  // invalid.
  void shrink() noexcept;

  // Right after Status::line: the block that holds that line, when the line
  // outgrew the small buffer. The line's view stays valid for as long as
  // the block lives, and its bytes are the taker's to overwrite; the bytes
  // after the line move to another buffer. nullopt, with nothing changed,
  // for a line in the small buffer, or when there is no memory for the
  // bytes after it.
  std::optional<LineBlock> takeLine() noexcept;

 private:
  // Small lines live in a buffer grown with realloc. A line that outgrows
  // kMappedFrom moves, once, to a large block (which may be huge pages),
  // that from then on grows, doubling, without its bytes being copied
  // (LargeMemory's grow): copying would move a 90 MB line several times,
  // and the C library cannot remap memory advised for huge pages.
  static constexpr std::size_t kMappedFrom = std::size_t{4} << 20;
  // Room for one more read beside size_ bytes, doubling where the system
  // allows; false when it has no memory even for that.
  bool grow();
  bool resizeTo(std::size_t bytes);

  // A buffer of at least bytes: from malloc up to kMappedFrom, beyond it the
  // kept block if it has room, or a fresh mapped one.
  detail::LineBuffer bufferFor(std::size_t bytes) noexcept;

  detail::LineBuffer buffer_{nullptr, detail::LineBufferRelease{0, {}}};
  std::shared_ptr<detail::SpareLineBlock> spare_;  // made at the first takeLine
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // first byte of the line being read
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::size_t size_ = 0;     // bytes of buffer_ in use
  int fd_;
  ReadyWait wait_;
  InputStop stop_;
  bool eof_ = false;
  // While a line is being dropped, the buffer holds only bytes the scan has
  // not seen yet, from start_.
  bool dropping_ = false;
  std::size_t droppedBytes_ = 0;
  HeaderScan scan_;
};

}  // namespace korvel
