#pragma once
// Waits a bounded while for a condition that something else makes true (a
// killed process dying, a thread ending) and answers whether it came true.
// The bound catches a hang; it is no speed goal.
#include <chrono>
#include <functional>
#include <thread>

namespace korvel::test {

inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(10),
                       std::chrono::milliseconds period = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(period);
  }
  // Once more at the bound, so that a condition met during the last pause counts.
  return condition();
}

}  // namespace korvel::test
