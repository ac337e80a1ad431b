#pragma once
// The three helper threads of a git run and what they share: StreamReader
// drains one of git's output pipes (standard output or standard error),
// StdinFeeder writes the request's input to git's standard input, and
// OutputBudget bounds what the two readers keep together.
//
// Each helper owns its pipe end and closes it itself; none of them ever
// learns git's pid.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/agent_error.hpp"
#include "core/byte_buffer.hpp"
#include "core/unique_fd.hpp"

namespace korvel::git {

inline constexpr std::size_t kReadChunk = 8192;

struct OutputBudget {
  // Every byte read from either stream, discarded chunks included.
  std::atomic<std::uint64_t> captured{0};
  // Set once a chunk took captured past the limit; never cleared.
  std::atomic<bool> overflow{false};
};

class StreamReader {
 public:
  // pipe may be empty: the stream goes to a file and is not captured.
  StreamReader(UniqueFd pipe, std::shared_ptr<OutputBudget> budget, std::uint64_t outputLimit,
               std::uint64_t requestId, bool progress);

  // The thread body. Reads until end of stream and keeps whole chunks while
  // the budget allows; with progress on, writes each kept chunk as an event.
  void run();

  // After the thread has been joined: the captured bytes or a read error,
  // or nothing when the reader failed internally.
  std::optional<Result<ByteBuffer>>& delivered() { return delivered_; }

 private:
  UniqueFd pipe_;
  std::shared_ptr<OutputBudget> budget_;
  std::uint64_t outputLimit_;
  std::uint64_t requestId_;
  bool progress_;
  std::optional<Result<ByteBuffer>> delivered_;
};

class StdinFeeder {
 public:
  StdinFeeder(UniqueFd pipe, ByteBuffer bytes);

  // The thread body. Writes what git accepts, then closes the pipe so that
  // git sees end of input; a git that stops reading ends it early, silently.
  void run();

 private:
  UniqueFd pipe_;
  ByteBuffer bytes_;
};

}  // namespace korvel::git
