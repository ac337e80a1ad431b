#pragma once
// The buffer cache holds freed large buffers for reuse. Large buffers (file
// contents on their way out as Base64 text, the strings of a long request)
// come from here. A fresh block costs a page fault on the first touch of
// every page, as much as moving its bytes once more (docs/benchmarks.md,
// "Fresh memory"). So freed blocks are kept mapped and handed out again,
// within two bounds: at most kKeptBytes of free blocks, each kept at most
// kBufferKeepTime (core/sys/limits.hpp) after its last use; a background thread
// then returns it to the system. Blocks are mapped through the platform
// layer, as huge pages where the system has them. What the agent holds
// meanwhile is measured under "Memory" in the same document.
#include <cstddef>
#include <memory>

#include "core/sys/install_guard.hpp"
#include "core/sys/limits.hpp"

namespace korvel::buffer_cache {

// Smaller requests go to the ordinary allocator: their faults cost little.
inline constexpr std::size_t kMinBytes = std::size_t{1} << 20;
// Room for the Base64 texts of one 64 MiB "readFile" and one "writeFile".
inline constexpr std::size_t kKeptBytes = std::size_t{176} << 20;

// One cache of blocks. The agent's owner of its process-wide services
// holds the one it uses and installs it for its life (Cache::Installed):
// the large buffers are allocated by allocators that carry no reference,
// so they reach the installed cache through the functions below. Where none
// is installed (a program or test without that owner), a cache made at the
// first use serves, for the life of the process.
class Cache {
 public:
  Cache();
  // Ends the release thread and gives every kept block back. Blocks still
  // handed out must have come back before.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  void* allocate(std::size_t bytes);
  // False, keeping nothing, for a block this cache did not hand out.
  bool release(void* block) noexcept;
  std::size_t keptBytes() noexcept;
  std::size_t blocksHandedOut() noexcept;
  void releaseKept() noexcept;
  // The call that drops the pages of a block this cache handed out and has
  // not taken back, and the block's capacity; nullptr for a block it did not
  // hand out or whose memory cannot drop pages.
  using PageDrop = void (*)(void* start, std::size_t bytes) noexcept;
  PageDrop pageDropOf(const void* block, std::size_t& capacity) noexcept;

  // Makes cache the one allocate() uses until the guard goes, when the one
  // before it is back.
  class Installed : public InstallGuard<Cache> {
   public:
    explicit Installed(Cache& cache) noexcept;
  };

 private:
  class State;
  std::unique_ptr<State> state_;
};

// A block of at least bytes (at least kMinBytes), aligned as malloc aligns,
// from the installed cache; throws std::bad_alloc when the system has no
// memory for it.
void* allocate(std::size_t bytes);

// Takes back a block from allocate, into the cache that handed it out.
void release(void* block) noexcept;

// Whether the pages of block, handed out by allocate and not yet released,
// can be given back to the system while the block stays the caller's: a
// block the platform mapped can, one from the C library cannot.
bool canDropPages(const void* block) noexcept;

// Gives back the pages of block's first bytes (whole pages, within the
// block) where canDropPages says it can, and does nothing otherwise: they
// read as zeros from then on, and the block is mapped and the caller's as
// before. Pages another owner still holds a reference to (a pipe that
// vmsplice handed them to) keep their contents for that owner: the next
// write to the block lands in fresh pages.
void dropPages(void* block, std::size_t bytes) noexcept;

// For tests and benchmarks, of the installed cache: the bytes of free
// blocks kept right now, the blocks it handed out since it was made (kept
// or new), and a way to give every kept block back at once.
std::size_t keptBytes() noexcept;
std::size_t blocksHandedOut() noexcept;
void releaseKept() noexcept;

}  // namespace korvel::buffer_cache
