#include "core/wire/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/memory/large_memory.hpp"
#include "core/run/limits.hpp"

namespace korvel {
namespace {
constexpr std::size_t kReadChunk = 1 << 16;
// The most the reader ever holds (the longest line, its line feed, one
// read), in whole 2 MiB so that the block can be all huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMostBuffered = (kMaxLineBytes + 1 + kReadChunk + kHugePage - 1) / kHugePage * kHugePage;
}

void LineReader::Release::operator()(char* p) const noexcept {
  if (mappedBytes != 0)
    unmap(p, mappedBytes);
  else
    std::free(p);
}

void LineReader::grow(std::size_t wanted) {
  if (buffer_.get_deleter().mappedBytes != 0) return;  // already room for any line
  if (wanted <= kMappedFrom) {
    char* p = static_cast<char*>(std::realloc(buffer_.get(), wanted));
    if (p == nullptr) std::abort();  // out of memory is fatal, as everywhere
    (void)buffer_.release();
    buffer_.reset(p);
    capacity_ = wanted;
    return;
  }
  const LargeMemory memory = largeMemory();
  char* p = static_cast<char*>(memory.map(kMostBuffered));
  if (p == nullptr) std::abort();
  if (size_ > 0) std::memcpy(p, buffer_.get(), size_);
  buffer_ = std::unique_ptr<char, Release>(p, Release{kMostBuffered, memory.unmap});
  capacity_ = kMostBuffered;
}

LineReader::Status LineReader::next(std::string_view& line) {
  for (;;) {
    std::size_t pending = size_ - start_;
    // memchr must not see the null pointer of the still empty buffer.
    char* data = buffer_.get();
    if (const void* nl = pending > scanned_ ? std::memchr(data + start_ + scanned_, '\n', pending - scanned_) : nullptr) {
      std::size_t length = static_cast<std::size_t>(static_cast<const char*>(nl) - (data + start_)) + 1;
      if (length > kMaxLineBytes) return Status::tooLong;
      line = std::string_view(data + start_, length);
      start_ += length;
      scanned_ = 0;
      return Status::line;
    }
    scanned_ = pending;
    if (pending > kMaxLineBytes) return Status::tooLong;
    if (eof_) {
      if (pending == 0) return Status::end;
      line = std::string_view(data + start_, pending);
      start_ = size_;
      scanned_ = 0;
      return Status::line;
    }

    // Make room: move the partial line to the front, then grow geometrically
    // so a 90 MB line costs a handful of reallocations.
    if (start_ > 0) {
      std::memmove(data, data + start_, pending);
      size_ = pending;
      start_ = 0;
    }
    if (capacity_ - size_ < kReadChunk) grow(std::max(capacity_ * 2, size_ + kReadChunk));
    // Never ask for more than the longest line allows plus its line feed.
    std::size_t want = std::min(capacity_ - size_, kMaxLineBytes + 1 - pending + kReadChunk);
    // A read blocks until input comes, so the stop is waited for with it.
    bool waited = false;
    if (stop_.wait != nullptr) {
      int r = stop_.wait(fd_, stop_.fd);
      if (r == ECANCELED) return Status::stopped;
      waited = r == 0;
    }
    ssize_t n = ::read(fd_, buffer_.get() + size_, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking standard input that is empty for now: wait for it.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (waited || (wait_ != nullptr && wait_(fd_, false) == 0)) continue;
        return Status::error;
      }
      if (errno == EBADF) {
        eof_ = true;
        continue;
      }
      return Status::error;
    }
    if (n == 0)
      eof_ = true;
    else
      size_ += static_cast<std::size_t>(n);
  }
}

}  // namespace korvel
