#pragma once
// A byte budget for the large buffers the agent makes itself: the Base64
// text of file contents on their way out. Up to 128 requests run at once,
// each with up to 86 MiB of such text, far more than a machine may have to
// spare; so a request reserves its bytes before it allocates them and, when
// the budget is spent, waits until earlier requests have given theirs back.
// It never fails for want of budget.
//
// The budget must never cost liveness, so a wait is bounded three ways:
// - A request waits at most once, for what it reserves in one step before
//   it takes any lock, holding no other reservation. Bytes it needs later
//   (a source that turns out longer than it said, bytes a pipe delivered)
//   are added with grow, which never waits, over the capacity if need be.
// - Waiters are served in the order they came, so a large request is not
//   passed over for ever by smaller ones; and the one at the head of the
//   line waits no longer than the patience while nothing is given back:
//   holders stuck outside the agent (a FIFO nobody writes, a slow device, a
//   host that reads no replies) cannot starve the others for ever. It then
//   takes its bytes over the capacity. Only that one is woken when bytes
//   are given back (each waiter sleeps on a signal of its own): with a
//   hundred requests in line, a give wakes one thread, not a hundred.
// - stop() (the end of input) wakes every wait and shortens the patience,
//   so the agent ends in bounded time.
// The message loop never touches the budget: request lines are the host's
// memory, not the agent's.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/sys/limits.hpp"

namespace korvel {

class MemoryBudget;

// Bytes held from a budget; given back when the reservation is destroyed
// or reset. Empty when default-constructed or moved from.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation() { reset(); }

  void reset() noexcept;
  std::size_t bytes() const noexcept { return bytes_; }

  // Adds bytes from the budget that made this reservation (even one of no
  // bytes), at once and whatever is held: MemoryBudget::grow. Nothing is
  // added to an empty default one, which no budget made.
  void grow(std::size_t bytes);

 private:
  friend class MemoryBudget;
  MemoryReservation(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class MemoryBudget {
 public:
  using Clock = std::chrono::steady_clock;

  MemoryBudget(std::size_t capacity, Clock::duration patience, Clock::duration stopPatience)
      : capacity_(capacity), patience_(patience), stopPatience_(stopPatience) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until bytes fit beside what is held, after every earlier waiter
  // has been served, or until it has been first in line for the patience
  // with nothing given back meanwhile. More than the capacity counts as the
  // whole capacity: such a request runs alone, but it runs. A reservation of
  // no bytes never waits; it can still grow from this budget.
  MemoryReservation reserve(std::size_t bytes);

  // Adds bytes to held at once, whatever is held.
  void grow(MemoryReservation& held, std::size_t bytes);

  // Wakes every wait; from now on the patience is stopPatience.
  void stop();

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t held() const;
  // Reservations being waited for right now (for tests).
  std::size_t waiting() const;
  // Reservations that ran out of patience and went over the capacity since
  // the budget was made (for tests and benchmarks).
  std::size_t overdrafts() const;

 private:
  friend class MemoryReservation;
  // One caller of reserve in line; it lives on that caller's stack.
  struct Waiter {
    std::condition_variable turn;
    Waiter* next = nullptr;
  };

  void give(std::size_t bytes) noexcept;

  const std::size_t capacity_;
  const Clock::duration patience_;
  const Clock::duration stopPatience_;
  mutable std::mutex lock_;
  std::size_t held_ = 0;
  // The line, in order of arrival; its head is the one being served.
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t waiting_ = 0;
  Clock::time_point lastGiven_{};
  std::size_t overdrafts_ = 0;
  bool stopped_ = false;
};

// The large buffers of every request share one budget of this capacity,
// held by the agent's owner of its process-wide services. Its capacity,
// with the kept free blocks, sets how much memory the agent holds for them
// as long as no wait runs out of patience (docs/benchmarks.md states the
// whole bound).
// Its patience is kBudgetPatience, kBudgetStopPatience once the agent stops
// (core/sys/limits.hpp).
inline constexpr std::size_t kLargeBufferBudget = std::size_t{640} << 20;

// Below this a buffer is not reserved: 128 of them cost little, and the
// many small requests stay free of the budget's lock.
inline constexpr std::size_t kUnreservedBytes = std::size_t{1} << 20;

}  // namespace korvel
