#include "git/streams.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "core/output_writer.hpp"
#include "core/reply.hpp"

namespace korvel::git {

StreamReader::StreamReader(UniqueFd pipe, std::shared_ptr<OutputBudget> budget, std::uint64_t outputLimit,
                           std::uint64_t requestId, bool progress)
    : pipe_(std::move(pipe)),
      budget_(std::move(budget)),
      outputLimit_(outputLimit),
      requestId_(requestId),
      progress_(progress) {}

void StreamReader::run() {
  // Owned by this frame, so that the pipe is closed on every way out,
  // including an allocation failure, and git never blocks on it.
  UniqueFd pipe = std::move(pipe_);
  if (!pipe) {
    delivered_ = ByteBuffer{};
    return;
  }
  try {
    ByteBuffer captured;
    std::array<std::uint8_t, kReadChunk> chunk;
    for (;;) {
      ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        pipe.reset();
        delivered_ = fail(fromSystemError(error));
        return;
      }
      if (n == 0) break;
      auto size = static_cast<std::uint64_t>(n);
      // captured only grows, so once one chunk has crossed the limit every
      // later chunk of either stream is discarded too. Reading goes on so
      // that git never blocks on a full pipe before the supervisor kills it.
      if (budget_->captured.fetch_add(size) + size > outputLimit_) {
        budget_->overflow.exchange(true);
        continue;
      }
      captured.insert(captured.end(), chunk.begin(), chunk.begin() + n);
      if (progress_) {
        Reply event = Reply::object();
        event.set("id", Reply::unsignedInteger(requestId_))
            .set("kind", "progress")
            .set("value", Reply::bytes(ByteBuffer(chunk.begin(), chunk.begin() + n)));
        OutputWriter::instance().writeLine(std::move(event));
      }
    }
    pipe.reset();
    delivered_ = std::move(captured);
  } catch (const std::bad_alloc&) {
    // Delivers nothing: the supervisor answers that the reader failed.
  }
}

StdinFeeder::StdinFeeder(UniqueFd pipe, ByteBuffer bytes) : pipe_(std::move(pipe)), bytes_(std::move(bytes)) {}

void StdinFeeder::run() {
  UniqueFd pipe = std::move(pipe_);
  std::size_t written = 0;
  while (written < bytes_.size()) {
    ssize_t n = ::write(pipe.get(), bytes_.data() + written, bytes_.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // git closed its input (EPIPE) or the write accepted nothing
    }
  }
  // Whatever ended the writing, closing tells git that its input is over.
}

}  // namespace korvel::git
