#include "core/memory/memory_budget.hpp"

#include <algorithm>
#include <utility>

namespace korvel {

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    reset();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void MemoryReservation::grow(std::size_t bytes) {
  if (budget_ != nullptr) budget_->grow(*this, bytes);
}

void MemoryReservation::reset() noexcept {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryReservation MemoryBudget::reserve(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  if (bytes == 0) return MemoryReservation(this, 0);
  std::unique_lock<std::mutex> guard(lock_);
  Waiter self;
  if (tail_ != nullptr)
    tail_->next = &self;
  else
    head_ = &self;
  tail_ = &self;
  ++waiting_;
  self.turn.wait(guard, [&] { return head_ == &self; });
  // First in line: the patience counts from now or from the last bytes
  // given back, whichever is later.
  const Clock::time_point first = Clock::now();
  while (held_ + bytes > capacity_) {
    const Clock::time_point deadline = std::max(first, lastGiven_) + (stopped_ ? stopPatience_ : patience_);
    if (Clock::now() >= deadline) {
      ++overdrafts_;
      break;
    }
    self.turn.wait_until(guard, deadline);
  }
  held_ += bytes;
  head_ = self.next;
  if (head_ == nullptr) tail_ = nullptr;
  --waiting_;
  // The next in line may fit as well. Woken under the lock: once it is
  // released the next waiter may go ahead and leave, taking its signal.
  if (head_ != nullptr) head_->turn.notify_one();
  return MemoryReservation(this, bytes);
}

void MemoryBudget::grow(MemoryReservation& held, std::size_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ += bytes;
  }
  held.budget_ = this;
  held.bytes_ += bytes;
}

void MemoryBudget::stop() {
  std::lock_guard<std::mutex> guard(lock_);
  stopped_ = true;
  for (Waiter* w = head_; w != nullptr; w = w->next) w->turn.notify_one();
}

void MemoryBudget::give(std::size_t bytes) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  held_ -= bytes;
  lastGiven_ = Clock::now();
  // Only the head can take bytes; the others wait for their turn.
  if (head_ != nullptr) head_->turn.notify_one();
}

std::size_t MemoryBudget::held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

std::size_t MemoryBudget::overdrafts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return overdrafts_;
}

}  // namespace korvel
