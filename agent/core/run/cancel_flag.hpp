#pragma once
#include <atomic>

namespace korvel {

// Set by a "cancel" line or at the end of input, never cleared; only git
// runs look at it.
class CancelFlag {
 public:
  void set() noexcept { set_.store(true, std::memory_order_relaxed); }
  bool isSet() const noexcept { return set_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> set_{false};
};

}  // namespace korvel
