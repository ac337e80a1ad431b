// The large-buffer budget: a reservation that does not fit waits, never
// fails, and goes ahead once bytes are given back; waiters are served in
// order of arrival; more than the whole budget runs alone.
#include "core/memory_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace korvel {
namespace {

using namespace std::chrono_literals;

void waitForWaiters(const MemoryBudget& budget, std::size_t n) {
  while (budget.waiting() != n) std::this_thread::sleep_for(1ms);
}

TEST(MemoryBudget, AReservationThatDoesNotFitWaitsUntilBytesAreGivenBack) {
  MemoryBudget budget(10);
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
  MemoryBudget budget(10);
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
  MemoryBudget budget(10);
  MemoryReservation huge = budget.reserve(25);
  EXPECT_EQ(huge.bytes(), 10u);
  std::thread other([&] { MemoryReservation r = budget.reserve(1); });
  waitForWaiters(budget, 1);
  huge.reset();
  other.join();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, BytesAreGivenBackOnceWhateverTheMovesAndResets) {
  MemoryBudget budget(10);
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

}  // namespace
}  // namespace korvel
