#include "core/stack_pool.hpp"

#include <sys/mman.h>
#include <unistd.h>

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
  void* mapping = ::mmap(nullptr, size_ + guardSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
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

}  // namespace korvel
