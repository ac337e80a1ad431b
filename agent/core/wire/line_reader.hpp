#pragma once
// Splits standard input into lines with read(2) into one growing buffer and
// memchr for the line feed. A line is at most kMaxLineBytes bytes, its line
// feed included; the reader never buffers more than that plus one read. A
// descriptor with O_NONBLOCK is waited on with wait when it has nothing to
// give. Given a stop descriptor, the reader waits for its input and that
// descriptor together before every read, and stops once the latter turns
// readable.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/run/limits.hpp"
#include "core/wire/ready_wait.hpp"

namespace korvel {

// What makes a LineReader stop: a descriptor and the wait for it beside the
// input; none without a wait.
struct InputStop {
  int fd = -1;
  InputWait wait = nullptr;
};

class LineReader {
 public:
  enum class Status { line, end, tooLong, error, stopped };

  explicit LineReader(int fd, ReadyWait wait = nullptr, InputStop stop = {}) : fd_(fd), wait_(wait), stop_(stop) {}

  // On Status::line, line views the bytes up to and including the line feed
  // (or the last bytes before end of input); it stays valid until the next
  // call.
  Status next(std::string_view& line);

 private:
  // Small lines live in a buffer grown with realloc. A line that outgrows
  // kMappedFrom moves, once, to a block with room for the longest line,
  // whose pages are touched only as the line arrives (and may be huge
  // pages): growing by copying would move a 90 MB line five times, and the
  // C library cannot remap memory advised for huge pages.
  static constexpr std::size_t kMappedFrom = std::size_t{4} << 20;
  struct Release {
    std::size_t mappedBytes;                      // 0: from realloc
    void (*unmap)(void*, std::size_t) noexcept;  // for a mapped block
    void operator()(char* p) const noexcept;
  };
  void grow(std::size_t wanted);

  std::unique_ptr<char, Release> buffer_{nullptr, Release{0, nullptr}};
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // first byte of the line being read
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::size_t size_ = 0;     // bytes of buffer_ in use
  int fd_;
  ReadyWait wait_;
  InputStop stop_;
  bool eof_ = false;
};

}  // namespace korvel
