#pragma once
// Thread stacks that outlive their threads. A thread whose stack the thread
// library maps itself costs an mmap and a guard mprotect at its start and an
// madvise or munmap at its end, and each of those flushes the TLB of every
// core the agent runs on. A stack handed in with pthread_attr_setstack is
// left alone by the library, so once its thread has been joined the same
// memory, already faulted in, serves the next thread. spawnThreadOn
// (thread.hpp) starts a thread on one.
#include <cstddef>
#include <memory>
#include <vector>

namespace korvel {

// One mapping: a guard page at its low end (the stack grows down into it and
// faults instead of running over other memory), then the stack proper.
class ThreadStack {
 public:
  ThreadStack() = default;
  ThreadStack(ThreadStack&& other) noexcept;
  ThreadStack& operator=(ThreadStack&& other) noexcept;
  ThreadStack(const ThreadStack&) = delete;
  ThreadStack& operator=(const ThreadStack&) = delete;
  ~ThreadStack();

  // A stack of size bytes (rounded up to whole pages) above a guard page;
  // empty when the system refuses, with errno saying why.
  static ThreadStack map(std::size_t size);

  explicit operator bool() const noexcept { return mapping_ != nullptr; }
  // The lowest usable address and the usable size, for pthread_attr_setstack.
  void* base() const noexcept;
  std::size_t size() const noexcept { return mappingSize_ - guardSize_; }

 private:
  void* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  std::size_t guardSize_ = 0;
};

// Stacks of one size kept mapped between threads. The most recently returned
// stack is handed out first, as its pages are the likeliest to be resident.
// Not thread-safe: one owner starts the threads and joins them.
class StackCache {
 public:
  // Keeps at most capacity stacks; what comes back beyond that is unmapped.
  StackCache(std::size_t stackSize, std::size_t capacity) : stackSize_(stackSize), capacity_(capacity) {}

  std::size_t stackSize() const noexcept { return stackSize_; }
  std::size_t cached() const noexcept { return free_.size(); }

  // A cached stack, or a newly mapped one; empty when mapping fails.
  ThreadStack take();
  // Only for a stack whose thread has been joined: no thread may run on it.
  void give(ThreadStack stack);

 private:
  std::size_t stackSize_;
  std::size_t capacity_;
  std::vector<ThreadStack> free_;
};

// Called by a thread about to end, on the stack it ran on (base and size of
// that stack): when it went deeper than kKeptStackBytes below where it is
// now, the pages below that depth go back to the system, so a cached stack
// keeps resident only what ordinary requests touch. Whether it went that deep
// is read from the last page above the cut, released with the rest: a call
// chain that crossed it left return addresses there, while a page not
// written since it was mapped or released reads as zeros. (A thread that
// wrote only zeros there keeps its deep pages until a later one trims them.)
inline constexpr std::size_t kKeptStackBytes = std::size_t{256} << 10;
void releaseDeepStackPages(void* base, std::size_t size) noexcept;

}  // namespace korvel
