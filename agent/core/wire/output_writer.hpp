#pragma once
// OutputWriter is the one way to standard output (the agent's owner of its
// process-wide services holds the one instance). Its lock is held from
// serializing a line to its last byte, so lines from different threads never
// interleave. Write errors are ignored: the agent keeps serving when the host
// has closed its end. A full non-blocking standard output is waited on with
// the writer's wait, not taken for an error.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

#include "core/sys/limits.hpp"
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

  // While a line is being written: when the output last took a step of it
  // (or the line began). Empty while no line is being written. A reader
  // that stopped reading shows as a time that no longer moves.
  std::optional<std::chrono::steady_clock::time_point> stalledSince() const;

 private:
  using Clock = std::chrono::steady_clock;
  class Writing;

  // Writes a piece of the line being written, waiting out a full
  // non-blocking output; once a write of the line has failed, the rest of
  // that line is dropped (broken_).
  void writeUnlessBroken(const char* data, std::size_t n);
  void noteProgress() { progressAt_.store(Clock::now().time_since_epoch().count()); }

  std::mutex lock_;
  int fd_;
  ReadyWait wait_;
  bool broken_ = false;
  std::atomic<bool> writing_{false};
  std::atomic<Clock::rep> progressAt_{0};
};

}  // namespace korvel
