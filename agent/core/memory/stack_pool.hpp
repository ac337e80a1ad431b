#pragma once
// Thread stacks of one size, each with a guard page below it, kept for the
// next thread. Some C libraries (musl) map a fresh stack for every thread and
// unmap it when the thread ends; at one thread per request, each unmap is a
// TLB shootdown on every core that runs a worker. Not thread-safe: one owner
// takes and gives.
#include <cstddef>
#include <vector>

namespace korvel {

class StackPool {
 public:
  // Keeps at most kept stacks; more given back are unmapped.
  // Room for the kept stacks' list is made at once, so giving one back
  // never needs memory.
  StackPool(std::size_t size, std::size_t kept) : size_(size), kept_(kept) { free_.reserve(kept); }
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;
  ~StackPool();

  std::size_t size() const { return size_; }
  // A stack of size() bytes (its lowest address), or nullptr when the
  // system refuses the mapping.
  void* take();
  // Returns a stack that no thread runs on any more.
  void give(void* stack);

 private:
  std::size_t size_;
  std::size_t kept_;
  std::vector<void*> free_;
};

// Called by a thread about to end, on the stack it ran on (base and size of
// that stack): when it went deeper than kKeptStackBytes below where it is
// now, the pages below that depth go back to the system, so a stack kept in
// the pool holds resident only what ordinary requests touch. Whether it
// went that deep is read from the last page above the cut, released with
// the rest: a call chain that crossed it left return addresses there, while
// a page not written since it was mapped or released reads as zeros. (A
// thread that wrote only zeros there keeps its deep pages until a later one
// trims them.) release gives pages back to the system, which then reads
// them as zeros (the platform's releasePages).
inline constexpr std::size_t kKeptStackBytes = std::size_t{256} << 10;
using PageRelease = void (*)(void* start, std::size_t bytes) noexcept;
void releaseDeepStackPages(void* base, std::size_t size, PageRelease release) noexcept;

}  // namespace korvel
