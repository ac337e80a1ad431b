// The large-buffer budget: a reservation that does not fit waits, never
// fails, and goes ahead once bytes are given back; waiters are served in
// order of arrival; more than the whole budget runs alone. No wait is
// endless: the first in line goes over the capacity once nothing has been
// given back for the patience, stop shortens that, and growth never waits.
#include "core/memory/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace korvel {
namespace {

using namespace std::chrono_literals;

void waitForWaiters(const MemoryBudget& budget, std::size_t n) {
  while (budget.waiting() != n) std::this_thread::sleep_for(1ms);
}

// A budget whose waits outlast any test: only bytes given back end them.
struct PatientBudget : MemoryBudget {
  explicit PatientBudget(std::size_t capacity) : MemoryBudget(capacity, 1h, 1h) {}
};

TEST(MemoryBudget, AReservationThatDoesNotFitWaitsUntilBytesAreGivenBack) {
  PatientBudget budget(10);
  MemoryReservation held = budget.reserve(7);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    MemoryReservation r = budget.reserve(4);
    EXPECT_EQ(r.bytes(), 4u);
    done = true;
  });
  waitForWaiters(budget, 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
  held.reset();
  waiter.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, ALaterSmallReservationDoesNotPassAnEarlierLargeOne) {
  PatientBudget budget(10);
  MemoryReservation held = budget.reserve(6);
  std::atomic<int> served{0};
  MemoryReservation large, small;
  std::thread first([&] {
    large = budget.reserve(8);
    ++served;
  });
  waitForWaiters(budget, 1);
  // 2 bytes would fit beside the 6 held, but the 8 came first.
  std::thread second([&] {
    small = budget.reserve(2);
    ++served;
  });
  waitForWaiters(budget, 2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(served, 0);
  EXPECT_EQ(budget.held(), 6u);
  held.reset();
  first.join();
  second.join();
  EXPECT_EQ(served, 2);
  EXPECT_EQ(budget.held(), 10u);
}

TEST(MemoryBudget, MoreThanTheWholeBudgetRunsAlone) {
  PatientBudget budget(10);
  MemoryReservation huge = budget.reserve(25);
  EXPECT_EQ(huge.bytes(), 10u);
  std::thread other([&] { MemoryReservation r = budget.reserve(1); });
  waitForWaiters(budget, 1);
  huge.reset();
  other.join();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, BytesAreGivenBackOnceWhateverTheMovesAndResets) {
  PatientBudget budget(10);
  {
    MemoryReservation a = budget.reserve(3);
    MemoryReservation b = std::move(a);
    EXPECT_EQ(a.bytes(), 0u);
    MemoryReservation c = budget.reserve(4);
    c = std::move(b);  // c's 4 bytes go back, b's 3 move in
    EXPECT_EQ(budget.held(), 3u);
    c.reset();
    c.reset();
    EXPECT_EQ(budget.held(), 0u);
    MemoryReservation none = budget.reserve(0);
    EXPECT_EQ(none.bytes(), 0u);
  }
  EXPECT_EQ(budget.held(), 0u);
}

// Holders that never give back (a read stuck on a FIFO or a slow device)
// hold up each waiter for one patience at most, in turn; the bytes then go
// over the capacity.
TEST(MemoryBudget, AWaitEndsAfterThePatienceWithNothingGivenBack) {
  MemoryBudget budget(10, 50ms, 50ms);
  MemoryReservation stuck = budget.reserve(8);
  MemoryReservation first, second;
  std::thread a([&] { first = budget.reserve(4); });
  waitForWaiters(budget, 1);
  std::thread b([&] { second = budget.reserve(9); });
  a.join();
  b.join();
  EXPECT_EQ(first.bytes(), 4u);
  EXPECT_EQ(second.bytes(), 9u);
  EXPECT_EQ(budget.held(), 21u);
  EXPECT_EQ(budget.overdrafts(), 2u);
}

// Bytes given back while a waiter waits restart its patience, even when they
// do not make room: holders that still give back are not stuck. The waiter
// needs the whole budget, which the last holder keeps, so it is served only
// once a whole patience has passed since the last bytes given back before it.
TEST(MemoryBudget, BytesGivenBackRestartTheWaitersPatience) {
  using Clock = MemoryBudget::Clock;
  constexpr auto kPatience = 500ms;
  MemoryBudget budget(10, kPatience, kPatience);
  std::vector<MemoryReservation> holders;
  for (int i = 0; i < 4; ++i) holders.push_back(budget.reserve(1));
  std::atomic<bool> served{false};
  Clock::time_point servedAt;
  std::thread waiter([&] {
    MemoryReservation all = budget.reserve(10);
    servedAt = Clock::now();
    served = true;
  });
  waitForWaiters(budget, 1);
  // Three bytes back, each well within the patience of the one before.
  std::vector<Clock::time_point> given;
  for (int i = 0; i < 3 && !served; ++i) {
    std::this_thread::sleep_for(kPatience * 3 / 10);
    if (served) break;
    given.push_back(Clock::now());
    holders[static_cast<std::size_t>(i)].reset();
  }
  waiter.join();
  ASSERT_FALSE(given.empty());
  EXPECT_GE(servedAt - given.back(), kPatience) << "served before a patience had passed since bytes came back";
  EXPECT_EQ(budget.overdrafts(), 1u);
}

// The end of input wakes a wait that would otherwise last an hour.
TEST(MemoryBudget, StopEndsWaitsWithTheShorterPatience) {
  MemoryBudget budget(10, 1h, 10ms);
  MemoryReservation stuck = budget.reserve(8);
  std::atomic<bool> served{false};
  std::thread waiter([&] {
    MemoryReservation r = budget.reserve(4);
    served = true;
  });
  waitForWaiters(budget, 1);
  budget.stop();
  for (int i = 0; i < 3000 && !served; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(served);
  stuck.reset();  // ends the wait in any case, so the test ends
  waiter.join();
  EXPECT_EQ(budget.held(), 0u);
}

// Growth is for bytes already in hand: it never waits, even past the
// capacity, and goes back with the reservation.
TEST(MemoryBudget, GrowthNeverWaits) {
  PatientBudget budget(10);
  MemoryReservation others = budget.reserve(9);
  MemoryReservation mine;
  budget.grow(mine, 3);
  budget.grow(mine, 4);
  EXPECT_EQ(mine.bytes(), 7u);
  EXPECT_EQ(budget.held(), 16u);
  mine.reset();
  EXPECT_EQ(budget.held(), 9u);
  EXPECT_EQ(budget.overdrafts(), 0u);
}

}  // namespace
}  // namespace korvel
