#pragma once
#include <atomic>
#include <thread>

#include "core/sys/agent_error.hpp"

namespace korvel {

// Set by a "cancel" line or at the end of input, never cleared. Git runs
// look at it between their polls; a request that sleeps until something
// happens (a watch) listens instead, so that it needs no poll at all.
class CancelFlag {
 public:
  // Told when the flag is set, on the thread that sets it (the message
  // loop's, holding the table's lock), maybe more than once: it must neither
  // wait nor take a lock.
  class Listener {
   public:
    virtual void cancelled() noexcept = 0;

   protected:
    ~Listener() = default;
  };

  // Never waits: the message loop sets flags, and it waits for nothing.
  void set() noexcept {
    set_.store(true);
    telling_.fetch_add(1);
    if (Listener* listener = listener_.load()) listener->cancelled();
    telling_.fetch_sub(1);
  }
  bool isSet() const noexcept { return set_.load(std::memory_order_relaxed); }

  // Registers the one listener, and tells it at once when the flag is set
  // already, so that no setting is missed between a look and the listening.
  // (Every access here is sequentially consistent: either set() sees the
  // listener or the look after the store sees the flag.)
  void listen(Listener* listener) noexcept {
    listener_.store(listener);
    if (set_.load()) listener->cancelled();
  }
  // After this returns, set() no longer reaches the listener: a set() that
  // found it has finished telling it. Only the listener's own thread waits,
  // for a call of a few instructions at most.
  void stopListening() noexcept {
    listener_.store(nullptr);
    while (telling_.load() != 0) std::this_thread::yield();
  }

 private:
  std::atomic<bool> set_{false};
  std::atomic<Listener*> listener_{nullptr};
  std::atomic<int> telling_{0};
};

// The answer of a request its flag stopped: a git run before or while git
// ran, and a watch. The protocol gives every such request this one pair.
inline AgentError aborted() { return AgentError{"Git operation was aborted", "aborted"}; }

}  // namespace korvel
