#pragma once
// A process-wide service that code deep in the call tree reaches without a
// reference (the buffer cache, the registry of blocking calls) is named by
// one atomic pointer, which its owner points at its own object for the
// guard's life. The guard puts back what the pointer named before it, so
// guards nest.
#include <atomic>

namespace korvel {

template <class Service>
class InstallGuard {
 public:
  InstallGuard(std::atomic<Service*>& installed, Service& service) noexcept
      : installed_(installed), previous_(installed.exchange(&service)) {}
  ~InstallGuard() { installed_.store(previous_); }
  InstallGuard(const InstallGuard&) = delete;
  InstallGuard& operator=(const InstallGuard&) = delete;

 private:
  std::atomic<Service*>& installed_;
  Service* previous_;
};

}  // namespace korvel
