#include "core/thread_stacks.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/thread.hpp"
#include "core/unique_fd.hpp"

namespace korvel {
namespace {

constexpr std::size_t kTwoMiB = std::size_t{2} << 20;

struct Probe {
  std::uintptr_t local = 0;
  std::size_t touched = 0;
};

// Writes most of the stack, the way a deep call chain would, and records
// where the thread's locals live.
__attribute__((noinline)) void fill(Probe& probe, std::size_t bytes) {
  char* block = static_cast<char*>(__builtin_alloca(bytes));
  std::memset(block, 0x5a, bytes);
  probe.local = reinterpret_cast<std::uintptr_t>(block);
  probe.touched = bytes;
  asm volatile("" : : "r"(block) : "memory");
}

void runOn(const ThreadStack& stack, Probe& probe) {
  pthread_t thread = spawnThreadOn(stack, [&probe] { fill(probe, std::size_t{1800} << 10); });
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// The thread really runs on the stack it is given, can use nearly all of
// its 2 MiB, and the stack serves a second thread after the first is joined.
TEST(ThreadStacks, ThreadsRunOnTheGivenStackOneAfterAnother) {
  StackCache cache(kTwoMiB, 4);
  ThreadStack stack = cache.take();
  ASSERT_TRUE(stack);
  EXPECT_GE(stack.size(), kTwoMiB);
  const auto low = reinterpret_cast<std::uintptr_t>(stack.base());
  for (int run = 0; run < 2; ++run) {
    Probe probe;
    runOn(stack, probe);
    EXPECT_GE(probe.local, low);
    EXPECT_LT(probe.local + probe.touched, low + stack.size());
  }
}

TEST(ThreadStacks, CacheHandsBackTheLatestStackAndKeepsNoMoreThanItsCapacity) {
  StackCache cache(kTwoMiB, 2);
  std::vector<ThreadStack> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(cache.take());
  for (auto& s : taken) ASSERT_TRUE(s);
  void* lastKept = taken[1].base();
  for (auto& s : taken) cache.give(std::move(s));  // the third finds the cache full
  EXPECT_EQ(cache.cached(), 2u);
  EXPECT_EQ(cache.take().base(), lastKept);
  EXPECT_EQ(cache.cached(), 1u);
  cache.give(ThreadStack());  // an empty stack is not kept
  EXPECT_EQ(cache.cached(), 1u);
}

// Running off the end of the stack faults on the guard page instead of
// writing over whatever lies below. The kernel reports the unreadable page
// as EFAULT when write(2) is handed it, which tests it without a fault.
TEST(ThreadStacks, GuardPageLiesJustBelowTheStack) {
  ThreadStack stack = ThreadStack::map(kTwoMiB);
  ASSERT_TRUE(stack);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  const char* low = static_cast<const char*>(stack.base());
  EXPECT_EQ(::write(writeEnd.get(), low, 1), 1);
  EXPECT_EQ(::write(writeEnd.get(), low + stack.size() - 1, 1), 1);
  errno = 0;
  EXPECT_EQ(::write(writeEnd.get(), low - 1, 1), -1);
  EXPECT_EQ(errno, EFAULT);
}

// The number of resident pages in [start, start + bytes). mincore's vector
// is unsigned char on Linux and char on macOS; the template takes either.
template <class Byte>
std::size_t residentPages(int (*query)(void*, std::size_t, Byte*), void* start, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<Byte> pages(bytes / page);
  if (query(start, bytes, pages.data()) != 0) return SIZE_MAX;
  std::size_t n = 0;
  for (Byte b : pages) n += (b & 1) != 0;
  return n;
}

// A stack a deep request ran on keeps none of its deep pages in the cache,
// and the next thread on it, shallow, runs and leaves them released.
TEST(ThreadStacks, DeepPagesGoBackToTheSystemWhenTheThreadEnds) {
  ThreadStack stack = ThreadStack::map(kTwoMiB);
  ASSERT_TRUE(stack);
  const std::size_t deepPart = std::size_t{1} << 20;  // the lower half, far below where threads end
  for (std::size_t depth : {std::size_t{1800} << 10, std::size_t{16} << 10}) {
    Probe probe;
    pthread_t thread = spawnThreadOn(stack, [&] {
      fill(probe, depth);
      releaseDeepStackPages(stack.base(), stack.size());
    });
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(residentPages(::mincore, stack.base(), deepPart), 0u) << "after a thread " << depth << " bytes deep";
  }
}

}  // namespace
}  // namespace korvel
