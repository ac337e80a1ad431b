#pragma once
// OutputWriter is the one way to standard output (the service layer holds
// the one instance, service/standard_output.hpp). Its lock is held from
// serializing a line to its last byte, so lines from different threads never
// interleave. Write errors are ignored: the agent keeps serving when the host
// has closed its end. A full non-blocking standard output is waited on with
// the writer's wait, not taken for an error.
#include <cstddef>
#include <mutex>

#include "core/run/limits.hpp"
#include "core/wire/ready_wait.hpp"
#include "core/wire/reply.hpp"

namespace korvel {

enum class WriteStatus { written, tooLarge };

class OutputWriter {
 public:
  explicit OutputWriter(int fd, ReadyWait wait = nullptr) : fd_(fd), wait_(wait) {}

  // Writes value as one compact line with sorted keys. A text longer than
  // kMaxLineBytes is not written; the caller learns it from the status.
  WriteStatus writeLine(Reply value);

 private:
  void writeAll(const char* data, std::size_t n);

  std::mutex lock_;
  int fd_;
  ReadyWait wait_;
  bool broken_ = false;
};

}  // namespace korvel
