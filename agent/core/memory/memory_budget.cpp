#include "core/memory/memory_budget.hpp"

#include <algorithm>
#include <memory>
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

void MemoryReservation::reset() noexcept {
  if (budget_ != nullptr && bytes_ > 0) budget_->give(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

MemoryReservation MemoryBudget::reserve(std::size_t bytes) {
  bytes = std::min(bytes, capacity_);
  if (bytes == 0) return {};
  std::unique_lock<std::mutex> guard(lock_);
  const std::uint64_t ticket = nextTicket_++;
  changed_.wait(guard, [&] { return serving_ == ticket; });
  // First in line: the patience counts from now or from the last bytes
  // given back, whichever is later.
  const Clock::time_point first = Clock::now();
  while (held_ + bytes > capacity_) {
    const Clock::time_point deadline = std::max(first, lastGiven_) + (stopped_ ? stopPatience_ : patience_);
    if (Clock::now() >= deadline) {
      ++overdrafts_;
      break;
    }
    changed_.wait_until(guard, deadline);
  }
  held_ += bytes;
  ++serving_;
  guard.unlock();
  // The next in line may fit as well.
  changed_.notify_all();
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
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
  }
  changed_.notify_all();
}

void MemoryBudget::give(std::size_t bytes) noexcept {
  {
    std::lock_guard<std::mutex> guard(lock_);
    held_ -= bytes;
    lastGiven_ = Clock::now();
  }
  changed_.notify_all();
}

std::size_t MemoryBudget::held() const {
  std::lock_guard<std::mutex> guard(lock_);
  return held_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<std::size_t>(nextTicket_ - serving_);
}

std::size_t MemoryBudget::overdrafts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return overdrafts_;
}

// Never destroyed: a reservation may be given back while static objects
// are torn down.
MemoryBudget& largeBufferBudget() {
  static MemoryBudget& budget =
      *std::make_unique<MemoryBudget>(kLargeBufferBudget, kBudgetPatience, kBudgetStopPatience).release();
  return budget;
}

}  // namespace korvel
