#pragma once
// The agent's output as the daemon keeps it: the bytes read from the agent,
// in chunks read into directly, with the end of every complete line. Lines
// are numbered from 1 (the hello); the store holds those after `dropped()`
// and the partial line after the last one. Acknowledged lines leave, and
// the chunks nothing points into any more are freed.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace korvel::session {

class ReplayStore {
 public:
  // Room for the next read: at least one byte, in the last chunk.
  std::pair<char*, std::size_t> writable();
  // Records that n bytes were read into the room writable() gave.
  void commit(std::size_t n);

  std::uint64_t lines() const { return dropped_ + ends_.size(); }  // complete lines so far
  std::uint64_t dropped() const { return dropped_; }
  // Bytes held: the lines kept and the partial line.
  std::uint64_t bytes() const { return written_ - keptStart_; }

  // Drops the lines up to and including line n (at most lines()).
  void dropThrough(std::uint64_t n);

  // The byte offset where line n + 1 starts (n from dropped() to lines()).
  std::uint64_t startOfLineAfter(std::uint64_t n) const;
  // The offset just past the last byte read, complete line or not.
  std::uint64_t end() const { return written_; }
  // How many complete lines end at or before offset.
  std::uint64_t linesThrough(std::uint64_t offset) const;

  // Fills iov with up to max pieces covering [from, end()).
  int pieces(std::uint64_t from, iovec* iov, int max) const;

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;  // filled
  };
  static constexpr std::size_t kChunkSize = 1 << 20;
  // Freed chunks kept for the next lines, up to one longest line's worth:
  // a fresh chunk costs a page fault per page, most of the time of a large
  // reply otherwise.
  static constexpr std::size_t kSpareChunks = 96;

  std::deque<Chunk> chunks_;
  std::vector<std::unique_ptr<char[]>> spare_;
  std::uint64_t chunksStart_ = 0;  // offset of the first chunk's first byte
  std::uint64_t keptStart_ = 0;    // offset where line dropped_ + 1 starts
  std::uint64_t written_ = 0;      // offset past the last byte read
  std::uint64_t dropped_ = 0;
  std::deque<std::uint64_t> ends_;  // offset past the line feed of each kept line
};

}  // namespace korvel::session
