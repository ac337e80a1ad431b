#include "core/wire/output_writer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/memory/buffer_cache.hpp"
#include "core/wire/json_writer.hpp"

namespace korvel {
namespace {

// Below this a line is built whole in memory before it is written; above it
// the text is streamed in pieces under the lock, never held whole.
constexpr std::size_t kShortLineBytes = std::size_t{64} << 10;
// The most one write call is handed: a blocking pipe returns only once it
// has taken all of it, so this is the step in which a reader's progress
// shows in stalledSince. The size of the pipe the agent asks for; steps of
// 64 KiB would make a 64 MiB reply a quarter slower.
constexpr std::size_t kWriteStep = std::size_t{1} << 20;

}  // namespace

// Marks the line under way for stalledSince, from its first byte to its last.
class OutputWriter::Writing {
 public:
  explicit Writing(OutputWriter& writer) : writer_(writer) {
    writer_.noteProgress();
    writer_.writing_.store(true);
  }
  ~Writing() { writer_.writing_.store(false); }
  Writing(const Writing&) = delete;
  Writing& operator=(const Writing&) = delete;

 private:
  OutputWriter& writer_;
};

// The texts of one line whose pages went to the pipe, to be dropped once
// the lock is released. Fixed room, so that a line never needs memory once
// its first byte is out; a text beyond it is copied instead.
class OutputWriter::Handed {
 public:
  bool full() const { return count_ == kRoom; }
  void add(std::string_view text) { texts_[count_++] = text; }
  ~Handed() {
    // Nothing of the agent's writes to these pages again: the next use of
    // each block faults in fresh ones, while the pipe keeps the old.
    for (std::size_t i = 0; i < count_; ++i)
      buffer_cache::dropPages(const_cast<char*>(texts_[i].data()), texts_[i].size());
  }

 private:
  static constexpr std::size_t kRoom = 4;
  std::string_view texts_[kRoom];
  std::size_t count_ = 0;
};

std::optional<std::chrono::steady_clock::time_point> OutputWriter::stalledSince() const {
  if (!writing_.load()) return std::nullopt;
  return Clock::time_point(Clock::duration(progressAt_.load()));
}

void OutputWriter::writeUnlessBroken(const char* data, std::size_t n) {
  // Once a write of a line failed the rest of that line is skipped, so a
  // closed pipe costs one failed call per line, not one per chunk.
  while (n > 0 && !broken_) {
    ssize_t w = ::write(fd_, data, std::min(n, kWriteStep));
    if (w < 0) {
      if (errno == EINTR) continue;
      // The host may have handed us a non-blocking descriptor, whose flags
      // are not ours to change: a full pipe is waited out like a blocking
      // write would, and only a real failure drops the rest of the line.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ != nullptr && wait_(fd_, true) == 0) continue;
      broken_ = true;
    } else if (w == 0) {
      broken_ = true;
    } else {
      data += w;
      n -= static_cast<std::size_t>(w);
      noteProgress();
    }
  }
}

void OutputWriter::spliceAll(const char* data, std::size_t n) {
  while (n > 0 && !broken_) {
    ssize_t w = splice_(fd_, data, std::min(n, kWriteStep));
    if (w < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ != nullptr && wait_(fd_, true) == 0) continue;
      if (errno == EPIPE) {
        broken_ = true;
        return;
      }
      // An output that takes no pages (it is no pipe after all, or the
      // call is not allowed here) takes copies, from now on.
      splice_ = nullptr;
      writeUnlessBroken(data, n);
      return;
    }
    if (w == 0) {
      broken_ = true;
    } else {
      data += w;
      n -= static_cast<std::size_t>(w);
      noteProgress();
    }
  }
}

void OutputWriter::writeMadeAhead(std::string_view text, Handed& handed) {
  if (splice_ == nullptr || broken_ || text.size() < kSpliceBytes || handed.full() ||
      !buffer_cache::canDropPages(text.data()))
    return writeUnlessBroken(text.data(), text.size());
  // Recorded first: a splice that fails halfway has handed pages on too.
  handed.add(text);
  spliceAll(text.data(), text.size());
}

WriteStatus OutputWriter::writeLine(Reply value) {
  // The value is the caller's alone: sorting, measuring and (for a short
  // line) serializing need no lock, so the lock covers only the write.
  json::sortKeys(value);
  const std::size_t size = json::serializedSize(value);
  if (size > kMaxLineBytes) return WriteStatus::tooLarge;
  if (size < kShortLineBytes) {
    // One call for the whole line, its line feed included.
    std::string text;
    text.reserve(size + 1);
    json::appendTo(value, text);
    text.push_back('\n');
    std::lock_guard<std::mutex> guard(lock_);
    Writing writing(*this);
    broken_ = false;
    writeUnlessBroken(text.data(), text.size());
    return WriteStatus::written;
  }
  Handed handed;  // dropped after the lock, before value and its blocks go
  std::lock_guard<std::mutex> guard(lock_);
  Writing writing(*this);
  broken_ = false;
  json::writeTo(
      value, [this](std::string_view piece) { writeUnlessBroken(piece.data(), piece.size()); },
      [this, &handed](std::string_view text) { writeMadeAhead(text, handed); });
  writeUnlessBroken("\n", 1);
  return WriteStatus::written;
}

}  // namespace korvel
