#include "core/thread_stacks.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace korvel {
namespace {

std::size_t pageSize() noexcept {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

ThreadStack::ThreadStack(ThreadStack&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingSize_(std::exchange(other.mappingSize_, 0)),
      guardSize_(std::exchange(other.guardSize_, 0)) {}

ThreadStack& ThreadStack::operator=(ThreadStack&& other) noexcept {
  if (this != &other) {
    ThreadStack old(std::move(*this));
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappingSize_ = std::exchange(other.mappingSize_, 0);
    guardSize_ = std::exchange(other.guardSize_, 0);
  }
  return *this;
}

ThreadStack::~ThreadStack() {
  if (mapping_ != nullptr) ::munmap(mapping_, mappingSize_);
}

ThreadStack ThreadStack::map(std::size_t size) {
  const std::size_t page = pageSize();
  const std::size_t usable = (size + page - 1) / page * page;
  ThreadStack stack;
  void* p = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return stack;
  stack.mapping_ = p;
  stack.mappingSize_ = usable + page;
  stack.guardSize_ = page;
  if (::mprotect(p, page, PROT_NONE) != 0) {
    int e = errno;
    stack = ThreadStack();
    errno = e;
  }
  return stack;
}

void* ThreadStack::base() const noexcept { return static_cast<char*>(mapping_) + guardSize_; }

ThreadStack StackCache::take() {
  if (free_.empty()) return ThreadStack::map(stackSize_);
  ThreadStack stack = std::move(free_.back());
  free_.pop_back();
  return stack;
}

void StackCache::give(ThreadStack stack) {
  if (stack && free_.size() < capacity_) free_.push_back(std::move(stack));
}

// The scan reads stack memory below the caller's frame, which the address
// sanitizer may still hold poisoned from frames long returned.
__attribute__((no_sanitize("address"))) void releaseDeepStackPages(void* base, std::size_t size) noexcept {
  const std::size_t page = pageSize();
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  // The frame, not a local: a sanitizer may keep locals on a stack of its own.
  const auto now = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (now < low + kKeptStackBytes + page || now >= low + size) return;
  const std::uintptr_t cut = (now - kKeptStackBytes) / page * page;
  auto* probe = reinterpret_cast<std::uint64_t*>(cut);
  bool written = false;
  for (std::size_t i = 0; i < page / sizeof *probe && !written; ++i) written = probe[i] != 0;
  if (!written) return;
  ::madvise(base, cut + page - low, MADV_DONTNEED);
  // Linux hands released pages back as zeros, macOS need not: the probe page
  // is cleared so that the next thread on this stack is not taken for deep.
  // Volatile stores: a memset would go through the sanitizer's own checks.
  volatile std::uint64_t* clear = probe;
  for (std::size_t i = 0; i < page / sizeof *probe; ++i) clear[i] = 0;
}

}  // namespace korvel
