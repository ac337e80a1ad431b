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
  StackPool(std::size_t size, std::size_t kept) : size_(size), kept_(kept) {}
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

}  // namespace korvel
