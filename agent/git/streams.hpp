#pragma once
// The three helper threads of a git run and what they share: StreamReader
// drains one of git's output pipes (standard output or standard error),
// StdinFeeder writes the request's input to git's standard input, and
// OutputBudget bounds what the two readers keep together.
//
// Each helper owns its pipe end and closes it itself. None of them ever
// learns git's pid; the supervisor tells them through GitCollected that git
// has been collected, after which a stream still open is held only by some
// descendant that left git's process group, and they give it kDrainGrace
// before ending as at end of stream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/agent_error.hpp"
#include "core/byte_buffer.hpp"
#include "core/unique_fd.hpp"

namespace korvel::git {

inline constexpr std::size_t kReadChunk = 8192;

// Where the chunks of a run with "progress" go as git's standard error
// delivers them, from the thread that reads it. The request layer makes it,
// so git knows nothing of messages or request ids.
using ProgressSink = std::function<void(const std::uint8_t* data, std::size_t size)>;
inline constexpr std::chrono::milliseconds kDrainGrace{2000};

struct OutputBudget {
  // Every byte read from either stream, discarded chunks included.
  std::atomic<std::uint64_t> captured{0};
  // Set once a chunk took captured past the limit; never cleared.
  std::atomic<bool> overflow{false};
};

// A pipe that turns readable, for good, once notify has been called. The
// helpers poll it beside their own pipe; nothing ever reads or closes it
// while they run, so no thread closes a descriptor another one waits on.
class GitCollected {
 public:
  // 0 or the errno value of a failed pipe.
  int open();
  void notify();
  int fd() const { return read_.get(); }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

class StreamReader {
 public:
  // pipe may be empty: the stream goes to a file and is not captured.
  StreamReader(UniqueFd pipe, std::shared_ptr<OutputBudget> budget, std::shared_ptr<const GitCollected> collected,
               std::uint64_t outputLimit, ProgressSink progress);

  // The thread body. Reads until end of stream and keeps whole chunks while
  // the budget allows; hands each kept chunk to the progress sink, if any.
  void run();

  // After the thread has been joined: the captured bytes or a read error,
  // or nothing when the reader failed internally.
  std::optional<Result<ByteBuffer>>& delivered() { return delivered_; }

 private:
  UniqueFd pipe_;
  std::shared_ptr<OutputBudget> budget_;
  std::shared_ptr<const GitCollected> collected_;
  std::uint64_t outputLimit_;
  ProgressSink progress_;
  std::optional<Result<ByteBuffer>> delivered_;
};

class StdinFeeder {
 public:
  StdinFeeder(UniqueFd pipe, ByteBuffer bytes, std::shared_ptr<const GitCollected> collected);

  // The thread body. Writes what git accepts, then closes the pipe so that
  // git sees end of input; a git that stops reading ends it early, silently.
  void run();

 private:
  UniqueFd pipe_;
  ByteBuffer bytes_;
  std::shared_ptr<const GitCollected> collected_;
};

}  // namespace korvel::git
