#pragma once
#include <atomic>
#include <cstdint>

namespace korvel {

// Hands out 1, 2, 3, ... to "open" (handle ids) and "mkdtemp" (name
// suffixes); one counter serves the whole process.
class SequenceCounter {
 public:
  std::uint64_t next() noexcept { return value_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{1};
};

}  // namespace korvel
