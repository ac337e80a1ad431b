#pragma once
// OutputWriter is the one way to standard output (the agent's owner of its
// process-wide services holds the one instance). Its lock is held from
// serializing a line to its last byte, so lines from different threads never
// interleave. Write errors are ignored: the agent keeps serving when the host
// has closed its end. A full non-blocking standard output is waited on with
// the writer's wait, not taken for an error.
//
// A pipe can take a large text made ahead (a file's Base64) by reference
// instead of by copy: given a page splice, the writer hands such a text's
// pages to the pipe (Linux: vmsplice) and, once the output lock is released,
// gives them back to the system (the buffer cache's dropPages) before the
// text's block can be used again. The pipe, and any pipe its contents are
// duplicated into with tee(2), then keeps the only reference to those pages,
// so no write of the agent's ever reaches bytes already sent. Everything
// else, and every text whose block cannot drop its pages, is copied.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/sys/limits.hpp"
#include "core/wire/ready_wait.hpp"
#include "core/wire/reply.hpp"

namespace korvel {

enum class WriteStatus { written, tooLarge };

// Hands bytes to the pipe behind fd by reference: the bytes taken (at least
// one) or -1 with errno, as write(2) answers.
using PageSplice = ssize_t (*)(int fd, const void* data, std::size_t bytes) noexcept;

class OutputWriter {
 public:
  explicit OutputWriter(int fd, ReadyWait wait = nullptr, PageSplice splice = nullptr)
      : fd_(fd), wait_(wait), splice_(splice) {}

  // A text made ahead of at least this many bytes goes by reference where
  // it can; a shorter one lives in the ordinary heap and is copied.
  static constexpr std::size_t kSpliceBytes = std::size_t{1} << 20;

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

  class Handed;

  // Writes a piece of the line being written, waiting out a full
  // non-blocking output; once a write of the line has failed, the rest of
  // that line is dropped (broken_).
  void writeUnlessBroken(const char* data, std::size_t n);
  void spliceAll(const char* data, std::size_t n);
  void writeMadeAhead(std::string_view text, Handed& handed);
  void noteProgress() { progressAt_.store(Clock::now().time_since_epoch().count()); }

  std::mutex lock_;
  int fd_;
  ReadyWait wait_;
  PageSplice splice_;  // nullptr once the output refused it
  bool broken_ = false;
  std::atomic<bool> writing_{false};
  std::atomic<Clock::rep> progressAt_{0};
};

}  // namespace korvel
