#pragma once
#include <atomic>
#include <mutex>

namespace korvel {

// Set by a "cancel" line or at the end of input, never cleared. Git runs
// look at it between their polls; a request that sleeps until something
// happens (a watch) listens instead, so that it needs no poll at all.
class CancelFlag {
 public:
  // Told once when the flag is set, on the thread that sets it (the message
  // loop's, holding the table's lock): it must neither wait nor take a lock.
  class Listener {
   public:
    virtual void cancelled() noexcept = 0;

   protected:
    ~Listener() = default;
  };

  void set() noexcept {
    set_.store(true, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(listenerLock_);
    if (listener_ != nullptr) listener_->cancelled();
  }
  bool isSet() const noexcept { return set_.load(std::memory_order_relaxed); }

  // Registers the one listener, and tells it at once when the flag is set
  // already, so that no setting is missed between a look and the listening.
  void listen(Listener* listener) noexcept {
    std::lock_guard<std::mutex> guard(listenerLock_);
    listener_ = listener;
    if (listener_ != nullptr && isSet()) listener_->cancelled();
  }
  // After this returns, set() no longer reaches the listener.
  void stopListening() noexcept { listen(nullptr); }

 private:
  std::atomic<bool> set_{false};
  std::mutex listenerLock_;
  Listener* listener_ = nullptr;
};

}  // namespace korvel
