#pragma once
// Runs a clean-up step when its scope is left, whichever way, unless it has
// been run already.
#include <utility>

namespace korvel::session {

template <class Step>
class ScopeGuard {
 public:
  explicit ScopeGuard(Step step) : step_(std::move(step)) {}
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { runNow(); }

  // Runs the step here instead of at the end of the scope.
  void runNow() {
    if (std::exchange(armed_, false)) step_();
  }

 private:
  Step step_;
  bool armed_ = true;
};

}  // namespace korvel::session
