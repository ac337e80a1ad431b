#pragma once
// Splits standard input into lines with read(2) into one growing buffer and
// memchr for the line feed. A line is at most kMaxLineBytes bytes, its line
// feed included; the reader never buffers more than that plus one read. A
// descriptor with O_NONBLOCK is waited on with wait when it has nothing to
// give.
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/limits.hpp"
#include "core/ready_wait.hpp"

namespace korvel {

class LineReader {
 public:
  enum class Status { line, end, tooLong, error };

  explicit LineReader(int fd, ReadyWait wait = nullptr) : fd_(fd), wait_(wait) {}

  // On Status::line, line views the bytes up to and including the line feed
  // (or the last bytes before end of input); it stays valid until the next
  // call.
  Status next(std::string_view& line);

 private:
  struct Free {
    void operator()(char* p) const noexcept { std::free(p); }
  };
  // Grown with realloc: for large blocks the C library remaps pages instead
  // of copying them, so a 90 MB line is not copied on its way in.
  std::unique_ptr<char, Free> buffer_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;    // first byte of the line being read
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
  std::size_t size_ = 0;     // bytes of buffer_ in use
  int fd_;
  ReadyWait wait_;
  bool eof_ = false;
};

}  // namespace korvel
