#pragma once
// Where large blocks come from: the buffer cache's blocks and the line
// reader's room for the longest line. How best to map them differs between
// the systems, so start-up hands in the platform layer's calls
// (platform::mapLargeBlock, resizeLargeBlock and unmapLargeBlock); until then,
// and in tests that never do, the C library's malloc, realloc and free
// serve. Each block records the calls that resize it and take it back, so
// blocks from before the switch are handled the way they came.
#include <cstddef>

namespace korvel {

struct LargeMemory {
  void* (*map)(std::size_t bytes) noexcept;
  void (*unmap)(void* block, std::size_t bytes) noexcept;
  // The block with room for newBytes instead of bytes (more or fewer), its
  // first bytes kept (maybe moved), or nullptr with block untouched when
  // the system has no room.
  void* (*resize)(void* block, std::size_t bytes, std::size_t newBytes) noexcept;
  // Gives the pages of [start, start + bytes), page-aligned and inside a
  // block of map's, back to the system while the block stays mapped: they
  // read as zeros from then on. nullptr where blocks cannot do that (the C
  // library's).
  void (*drop)(void* start, std::size_t bytes) noexcept = nullptr;
};

void useLargeMemory(LargeMemory calls) noexcept;
LargeMemory largeMemory() noexcept;

}  // namespace korvel
