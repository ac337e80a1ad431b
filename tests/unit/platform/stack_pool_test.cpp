#include "core/memory/stack_pool.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/sys/thread.hpp"
#include "core/sys/unique_fd.hpp"
#include "platform/platform.hpp"
#include "probes.hpp"

namespace korvel {
namespace {

struct Probe {
  std::uintptr_t local = 0;
  std::size_t touched = 0;
};

// Writes the given depth of the stack, the way a deep call chain would, and
// records where the thread's locals live.
__attribute__((noinline)) void fill(Probe& probe, std::size_t bytes) {
  char* block = static_cast<char*>(__builtin_alloca(bytes));
  std::memset(block, 0x5a, bytes);
  probe.local = reinterpret_cast<std::uintptr_t>(block);
  probe.touched = bytes;
  asm volatile("" : : "r"(block) : "memory");
}

// The thread really runs on the stack it is given, can use nearly all of
// its 2 MiB, and the stack serves a second thread after the first is joined.
TEST(StackPool, ThreadsRunOnAPooledStackOneAfterAnother) {
  StackPool pool(kWorkerStackSize, 4);
  void* stack = pool.take();
  ASSERT_NE(stack, nullptr);
  const auto low = reinterpret_cast<std::uintptr_t>(stack);
  for (int run = 0; run < 2; ++run) {
    Probe probe;
    pthread_t thread = spawnThread(kWorkerStackSize, [&probe] { fill(probe, std::size_t{1800} << 10); }, stack);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_GE(probe.local, low);
    EXPECT_LT(probe.local + probe.touched, low + kWorkerStackSize);
  }
  pool.give(stack);
}

TEST(StackPool, HandsBackTheLatestStackAndKeepsNoMoreThanAsked) {
  StackPool pool(kWorkerStackSize, 2);
  void* taken[3] = {pool.take(), pool.take(), pool.take()};
  for (void* s : taken) ASSERT_NE(s, nullptr);
  for (void* s : taken) pool.give(s);  // the third finds the pool full and is unmapped
  EXPECT_EQ(pool.take(), taken[1]);
  EXPECT_EQ(pool.take(), taken[0]);
  void* fresh = pool.take();
  EXPECT_NE(fresh, nullptr);
  pool.give(fresh);
}

// One stack taken from a pool that keeps one, given back at the end.
struct OneStack {
  ~OneStack() {
    if (stack != nullptr) pool.give(stack);
  }
  StackPool pool{kWorkerStackSize, 1};
  void* stack = pool.take();
};

// Running off the end of the stack faults on the guard page instead of
// writing over whatever lies below. The kernel reports the unreadable page
// as EFAULT when write(2) is handed it, which tests it without a fault.
TEST(StackPool, GuardPageLiesJustBelowTheStack) {
  OneStack taken;
  ASSERT_NE(taken.stack, nullptr);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  const char* low = static_cast<const char*>(taken.stack);
  EXPECT_EQ(::write(writeEnd.get(), low, 1), 1);
  EXPECT_EQ(::write(writeEnd.get(), low + kWorkerStackSize - 1, 1), 1);
  errno = 0;
  EXPECT_EQ(::write(writeEnd.get(), low - 1, 1), -1);
  EXPECT_EQ(errno, EFAULT);
}

// A stack a deep request ran on goes back to the pool without its deep
// pages, and the next thread on it, shallow, leaves them released.
TEST(StackPool, DeepPagesGoBackToTheSystemWhenTheThreadEnds) {
  OneStack taken;
  ASSERT_NE(taken.stack, nullptr);
  void* stack = taken.stack;
  const std::size_t deepPart = std::size_t{1} << 20;  // the lower half, far below where threads end
  for (std::size_t depth : {std::size_t{1800} << 10, std::size_t{16} << 10}) {
    Probe probe;
    pthread_t thread = spawnThread(kWorkerStackSize, [&, depth] {
      fill(probe, depth);
      releaseDeepStackPages(stack, kWorkerStackSize, platform::releasePages);
    }, stack);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(test::residentPages(stack, deepPart), 0u) << "after a thread " << depth << " bytes deep";
  }
}

}  // namespace
}  // namespace korvel
