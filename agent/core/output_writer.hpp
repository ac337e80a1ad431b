#pragma once
// OutputWriter is the one way to standard output. Its lock is held from
// serializing a line to its last byte, so lines from different threads never
// interleave. Write errors are ignored: the agent keeps serving when the host
// has closed its end. A full non-blocking standard output is waited on, not
// taken for an error.
#include <cstddef>
#include <mutex>

#include "core/reply.hpp"

namespace korvel {

// The largest JSON text of one line, the line feed not included.
constexpr std::size_t kMaxLineBytes = 100663296;  // 96 MiB

enum class WriteStatus { written, tooLarge };

class OutputWriter {
 public:
  static OutputWriter& instance();

  // Writes value as one compact line with sorted keys. A text longer than
  // kMaxLineBytes is not written; the caller learns it from the status.
  WriteStatus writeLine(Reply value);

  // For tests: writes go to fd instead of standard output.
  explicit OutputWriter(int fd) : fd_(fd) {}

 private:
  void writeAll(const char* data, std::size_t n);

  std::mutex lock_;
  int fd_;
  bool broken_ = false;
};

}  // namespace korvel
