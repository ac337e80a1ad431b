#include "core/wire/line_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "core/sys/limits.hpp"

namespace korvel {
namespace {
constexpr std::size_t kReadChunk = 1 << 16;
// The most the reader ever holds (the longest line, its line feed, one
// read), in whole 2 MiB so that the block can be all huge pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMostBuffered = (kMaxLineBytes + 1 + kReadChunk + kHugePage - 1) / kHugePage * kHugePage;
}  // namespace

namespace detail {

void LineBufferRelease::operator()(char* p) const noexcept {
  if (mappedBytes != 0)
    memory.unmap(p, mappedBytes);
  else
    std::free(p);
}

// Both sides only try the lock: the message loop never waits for it, and a
// block that finds it taken simply goes back to the system.
class SpareLineBlock {
 public:
  void offer(LineBuffer& block) noexcept {
    std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
    if (lock.owns_lock() && !kept_) kept_ = std::move(block);
  }
  // The kept block when it has room for bytes, or an empty buffer.
  LineBuffer take(std::size_t bytes) noexcept {
    std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
    if (!lock.owns_lock() || !kept_ || kept_.get_deleter().mappedBytes < bytes) return LineBuffer(nullptr, {0, {}});
    return std::move(kept_);
  }
  void clear() noexcept {
    LineBuffer gone(nullptr, {0, {}});  // unmapped outside the lock
    std::unique_lock<std::mutex> lock(lock_, std::try_to_lock);
    if (lock.owns_lock()) gone = std::move(kept_);
  }

 private:
  std::mutex lock_;
  LineBuffer kept_{nullptr, {0, {}}};
};

}  // namespace detail

void LineBlock::giveBack() noexcept {
  if (block_ && spare_) spare_->offer(block_);
  block_.reset();
  spare_.reset();
}

LineBlock& LineBlock::operator=(LineBlock&& other) noexcept {
  if (this != &other) {
    giveBack();
    block_ = std::move(other.block_);
    spare_ = std::move(other.spare_);
  }
  return *this;
}

LineBlock::~LineBlock() { giveBack(); }

bool LineReader::resizeTo(std::size_t bytes) {
  detail::LineBufferRelease& release = buffer_.get_deleter();
  if (release.mappedBytes == 0 && bytes <= kMappedFrom) {
    char* p = static_cast<char*>(std::realloc(buffer_.get(), bytes));
    if (p == nullptr) return false;
    (void)buffer_.release();
    buffer_.reset(p);
    capacity_ = bytes;
    return true;
  }
  bytes = std::min((bytes + kHugePage - 1) / kHugePage * kHugePage, kMostBuffered);
  if (bytes == capacity_) return true;
  if (release.mappedBytes != 0) {
    char* p = static_cast<char*>(release.memory.resize(buffer_.get(), release.mappedBytes, bytes));
    if (p == nullptr) return false;
    (void)buffer_.release();
    buffer_ = detail::LineBuffer(p, detail::LineBufferRelease{bytes, release.memory});
    capacity_ = bytes;
    return true;
  }
  detail::LineBuffer block = bufferFor(bytes);
  if (!block) return false;
  if (size_ > 0) std::memcpy(block.get(), buffer_.get(), size_);
  capacity_ = block.get_deleter().mappedBytes;
  buffer_ = std::move(block);
  return true;
}

detail::LineBuffer LineReader::bufferFor(std::size_t bytes) noexcept {
  if (bytes <= kMappedFrom) return detail::LineBuffer(static_cast<char*>(std::malloc(bytes)), {0, {}});
  // The block a taken line left behind is warm already.
  if (spare_)
    if (detail::LineBuffer kept = spare_->take(bytes)) return kept;
  bytes = std::min((bytes + kHugePage - 1) / kHugePage * kHugePage, kMostBuffered);
  const LargeMemory memory = largeMemory();
  return detail::LineBuffer(static_cast<char*>(memory.map(bytes)), {bytes, memory});
}

std::optional<LineBlock> LineReader::takeLine() noexcept {
  if (buffer_.get_deleter().mappedBytes == 0 || dropping_) return std::nullopt;
  if (!spare_) {
    try {
      spare_ = std::make_shared<detail::SpareLineBlock>();
    } catch (const std::bad_alloc&) {
      return std::nullopt;
    }
  }
  const std::size_t pending = size_ - start_;
  detail::LineBuffer rest = bufferFor(pending + kReadChunk);
  if (!rest) return std::nullopt;
  if (pending > 0) std::memcpy(rest.get(), buffer_.get() + start_, pending);
  const std::size_t mapped = rest.get_deleter().mappedBytes;
  LineBlock taken(std::move(buffer_), spare_);
  buffer_ = std::move(rest);
  capacity_ = mapped != 0 ? mapped : pending + kReadChunk;
  size_ = pending;
  start_ = 0;
  scanned_ = 0;
  return taken;
}

bool LineReader::grow() {
  // Geometric, so a 90 MB line costs a handful of steps; near the system's
  // limit, just the room for one more read.
  const std::size_t least = size_ + kReadChunk;
  return resizeTo(std::max(capacity_ * 2, least)) || resizeTo(least);
}

void LineReader::shrink() noexcept {
  if (spare_) spare_->clear();
  const std::size_t pending = size_ - start_;
  if (start_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + start_, pending);
    size_ = pending;
    start_ = 0;
  }
  // Refused, the buffer simply stays as large as it was.
  if (pending + kReadChunk < capacity_) (void)resizeTo(pending + kReadChunk);
}

LineReader::Status LineReader::next(std::string_view& line) {
  for (;;) {
    std::size_t pending = size_ - start_;
    // memchr must not see the null pointer of the still empty buffer.
    char* data = buffer_.get();
    if (dropping_) {
      // Up to and including the line feed, the bytes go to the scan only.
      const char* begin = data + start_;
      const void* nl = pending > 0 ? std::memchr(begin, '\n', pending) : nullptr;
      const std::size_t taken =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1 : pending;
      scan_.feed(std::string_view(begin, taken));
      droppedBytes_ += taken;
      start_ += taken;
      if (droppedBytes_ > kMaxLineBytes) return Status::tooLong;
      if (nl != nullptr || eof_) {
        // Memory is short: the room the line took goes back.
        dropping_ = false;
        shrink();
        return Status::dropped;
      }
      start_ = size_ = 0;
    } else {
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

      // Make room: move the partial line to the front, then grow.
      if (start_ > 0) {
        std::memmove(data, data + start_, pending);
        size_ = pending;
        start_ = 0;
      }
      if (capacity_ - size_ < kReadChunk && !grow()) {
        if (capacity_ < kReadChunk) return Status::error;
        // No memory for the rest of this line: what it holds so far is
        // scanned first, then the rest as it arrives, through the buffer
        // the reader has.
        dropping_ = true;
        droppedBytes_ = 0;
        scanned_ = 0;
        scan_ = HeaderScan();
        continue;
      }
    }
    // Never ask for more than the longest line allows plus its line feed;
    // while dropping, one read's worth, so that little of the next line
    // lies in the buffer when it shrinks.
    std::size_t want = std::min(capacity_ - size_, kMaxLineBytes + 1 - (size_ - start_) + kReadChunk);
    if (dropping_) want = std::min(want, kReadChunk);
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
