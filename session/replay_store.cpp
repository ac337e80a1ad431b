#include "replay_store.hpp"

#include <algorithm>
#include <cstring>

namespace korvel::session {

std::pair<char*, std::size_t> ReplayStore::writable() {
  if (chunks_.empty() || chunks_.back().size == kChunkSize) {
    if (spare_.empty()) {
      chunks_.push_back(Chunk{std::make_unique_for_overwrite<char[]>(kChunkSize), 0});
    } else {
      chunks_.push_back(Chunk{std::move(spare_.back()), 0});
      spare_.pop_back();
    }
  }
  Chunk& last = chunks_.back();
  return {last.data.get() + last.size, kChunkSize - last.size};
}

void ReplayStore::commit(std::size_t n) {
  Chunk& last = chunks_.back();
  const char* begin = last.data.get() + last.size;
  const char* end = begin + n;
  const std::uint64_t base = written_;  // the offset of begin
  for (const char* p = begin; p < end;) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (found == nullptr) break;
    p = static_cast<const char*>(found) + 1;
    ends_.push_back(base + static_cast<std::uint64_t>(p - begin));
  }
  last.size += n;
  written_ += n;
}

void ReplayStore::dropThrough(std::uint64_t n) {
  n = std::min(n, lines());
  if (n <= dropped_) return;
  auto count = static_cast<std::size_t>(n - dropped_);
  keptStart_ = ends_[count - 1];
  ends_.erase(ends_.begin(), ends_.begin() + static_cast<std::ptrdiff_t>(count));
  dropped_ = n;
  // A chunk wholly before the kept bytes is freed; the last one stays for reading into.
  while (chunks_.size() > 1 && chunksStart_ + chunks_.front().size <= keptStart_) {
    chunksStart_ += chunks_.front().size;
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunks_.front().data));
    chunks_.pop_front();
  }
}

std::uint64_t ReplayStore::startOfLineAfter(std::uint64_t n) const {
  if (n <= dropped_) return keptStart_;
  return ends_[static_cast<std::size_t>(n - dropped_ - 1)];
}

std::uint64_t ReplayStore::linesThrough(std::uint64_t offset) const {
  return dropped_ + static_cast<std::uint64_t>(std::upper_bound(ends_.begin(), ends_.end(), offset) - ends_.begin());
}

int ReplayStore::pieces(std::uint64_t from, iovec* iov, int max) const {
  const std::uint64_t until = end();
  int count = 0;
  std::uint64_t chunkStart = chunksStart_;
  for (const Chunk& chunk : chunks_) {
    if (count == max || from >= until) break;
    const std::uint64_t chunkEnd = chunkStart + chunk.size;
    if (from < chunkEnd) {
      const std::uint64_t end = std::min(chunkEnd, until);
      iov[count].iov_base = chunk.data.get() + (from - chunkStart);
      iov[count].iov_len = static_cast<std::size_t>(end - from);
      ++count;
      from = end;
    }
    chunkStart = chunkEnd;
  }
  return count;
}

}  // namespace korvel::session
