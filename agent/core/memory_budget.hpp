#pragma once
// A byte budget for the large buffers of requests in flight: file contents
// on their way out, the text of a long request line on its way in. Up to 128
// requests run at once, each with up to 96 MiB of such buffers, far more
// than a machine may have to spare; so a request reserves its bytes before
// it allocates them and, when the budget is spent, waits until earlier
// requests have given theirs back. It never fails for want of memory.
//
// No deadlock, by two rules its callers keep: a request reserves all it
// needs in one step, never waiting for more while it holds a reservation;
// and a holder never waits for a waiter (replies are written whatever the
// budget). Waiters are served in the order they came, so a large request is
// not passed over for ever by smaller ones.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

 private:
  friend class MemoryBudget;
  MemoryReservation(MemoryBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until bytes fit beside what is held, after every earlier waiter
  // has been served. More than the capacity waits until nothing is held and
  // then holds the whole capacity: such a request runs alone, but it runs.
  MemoryReservation reserve(std::size_t bytes);

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t held() const;
  // Reservations being waited for right now (for tests).
  std::size_t waiting() const;

 private:
  friend class MemoryReservation;
  void give(std::size_t bytes) noexcept;

  const std::size_t capacity_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::size_t held_ = 0;
  std::uint64_t nextTicket_ = 0;  // handed to the next caller of reserve
  std::uint64_t serving_ = 0;     // the ticket whose turn it is
};

// The large buffers of every request share this one. Its capacity, with the
// line reader's buffer and the kept free blocks, sets how much memory the
// agent holds at most for them (docs/benchmarks.md states the whole bound).
inline constexpr std::size_t kLargeBufferBudget = std::size_t{640} << 20;
MemoryBudget& largeBufferBudget();

// Below this a buffer is not reserved: 128 of them cost little, and the
// many small requests stay free of the budget's lock.
inline constexpr std::size_t kUnreservedBytes = std::size_t{1} << 20;

}  // namespace korvel
