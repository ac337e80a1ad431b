#pragma once
// Where large blocks come from: the buffer cache's blocks and the line
// reader's room for the longest line. How best to map them differs between
// the systems, so start-up hands in the platform layer's calls
// (platform::mapLargeBlock and unmapLargeBlock); until then, and in tests
// that never do, the C library's malloc and free serve. Each block records
// the call that takes it back, so blocks from before the switch are freed
// the way they came.
#include <cstddef>

namespace korvel {

struct LargeMemory {
  void* (*map)(std::size_t bytes) noexcept;
  void (*unmap)(void* block, std::size_t bytes) noexcept;
};

void useLargeMemory(LargeMemory calls) noexcept;
LargeMemory largeMemory() noexcept;

}  // namespace korvel
