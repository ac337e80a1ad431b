#pragma once
// Large buffers (file contents, the Base64 text of a request, its decoded
// bytes) come from here. A fresh block costs a page fault on the first touch
// of every page, about 30 ms per 64 MiB on a small VM: as much as moving the
// 64 MiB itself. So freed blocks are kept mapped and handed out again, within
// two bounds: at most kKeptBytes of free blocks, each kept at most kKeepFor
// after its last use; a background thread then returns it to the system.
// After one 64 MiB "readFile" (its Base64 text) or "writeFile" (the copy
// of its "data", decoded in place) the agent so holds 86 MiB more than
// before for that long. Blocks are mapped through the platform layer, as
// huge pages where the system has them.
#include <chrono>
#include <cstddef>

namespace korvel::large_blocks {

// Smaller requests go to the ordinary allocator: their faults cost little.
inline constexpr std::size_t kMinBytes = std::size_t{1} << 20;
// Room for the Base64 texts of one 64 MiB "readFile" and one "writeFile".
inline constexpr std::size_t kKeptBytes = std::size_t{176} << 20;
inline constexpr std::chrono::seconds kKeepFor{2};

// A block of at least bytes (at least kMinBytes), aligned as malloc aligns;
// throws std::bad_alloc when the system has no memory for it.
void* allocate(std::size_t bytes);

// Takes back a block from allocate.
void release(void* block) noexcept;

// For tests and benchmarks: the bytes of free blocks kept right now, the
// blocks handed out since the process started (kept or new), and a way to
// give every kept block back at once.
std::size_t keptBytes() noexcept;
std::size_t blocksHandedOut() noexcept;
void releaseKept() noexcept;

}  // namespace korvel::large_blocks
