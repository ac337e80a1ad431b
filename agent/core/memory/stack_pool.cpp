#include "core/memory/stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "core/memory/buffer_cache.hpp"

namespace korvel {
namespace {

std::size_t guardSize() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

StackPool::~StackPool() {
  for (void* stack : free_) ::munmap(static_cast<char*>(stack) - guardSize(), size_ + guardSize());
}

void* StackPool::take() {
  if (!free_.empty()) {
    void* stack = free_.back();
    free_.pop_back();
    return stack;
  }
  auto map = [this] {
    return ::mmap(nullptr, size_ + guardSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  };
  void* mapping = map();
  // Under an address-space limit the buffer cache's free blocks may be what
  // leaves no room for a stack; a thread that cannot start ends the agent,
  // so they go back to the system first.
  if (mapping == MAP_FAILED && buffer_cache::keptBytes() > 0) {
    buffer_cache::releaseKept();
    mapping = map();
  }
  if (mapping == MAP_FAILED) return nullptr;
  // An overflow faults on the guard instead of writing into what lies below.
  if (::mprotect(mapping, guardSize(), PROT_NONE) != 0) {
    ::munmap(mapping, size_ + guardSize());
    return nullptr;
  }
  return static_cast<char*>(mapping) + guardSize();
}

void StackPool::give(void* stack) {
  if (free_.size() < kept_) {
    free_.push_back(stack);
    return;
  }
  ::munmap(static_cast<char*>(stack) - guardSize(), size_ + guardSize());
}

// The scan reads stack memory below the caller's frame, which the address
// sanitizer may still hold poisoned from frames long returned.
__attribute__((no_sanitize("address"))) void releaseDeepStackPages(void* base, std::size_t size,
                                                                   PageRelease release) noexcept {
  const std::size_t page = guardSize();
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  // The frame, not a local: a sanitizer may keep locals on a stack of its own.
  const auto now = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (now < low + kKeptStackBytes + page || now >= low + size) return;
  const std::uintptr_t cut = (now - kKeptStackBytes) / page * page;
  auto* probe = reinterpret_cast<std::uint64_t*>(cut);
  bool written = false;
  for (std::size_t i = 0; i < page / sizeof *probe && !written; ++i) written = probe[i] != 0;
  if (!written) return;
  // The probe page goes too, and reads as zeros for the next thread.
  release(base, cut + page - low);
}

}  // namespace korvel
