// When a worker's thread counts as gone, and what the worker list makes of
// it: a detached thread is not reported gone while it still runs, and is
// once it has ended; the worker list's final wait leaves no worker thread
// behind (a stack handed back too early would be unmapped under a thread
// still on it), stacks of gone workers serve the next ones, and the last
// worker to end wakes whoever waits for them all.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/sys/thread.hpp"
#include "eventually.hpp"
#include "platform/platform.hpp"
#include "probes.hpp"
#include "service/worker_list.hpp"

namespace korvel {
namespace {

using namespace std::chrono_literals;

// Until opened, every thread that waits here stays.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

using test::eventually;

// The process's thread count once it has stopped moving: a thread that was
// joined may still be counted until the kernel has released it, and how long
// that takes depends on the machine's load. The count must hold for 100 ms.
std::size_t settledThreadCount() {
  std::size_t count = test::threadCount(::getpid());
  auto stableSince = std::chrono::steady_clock::now();
  for (auto deadline = stableSince + 10s; std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(2ms);
    const std::size_t now = test::threadCount(::getpid());
    if (now != count) {
      count = now;
      stableSince = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - stableSince >= 100ms) {
      break;
    }
  }
  return count;
}

TEST(WorkerThreadsEnd, AThreadCountsAsGoneOnlyOnceItHasEnded) {
  Gate gate;
  std::atomic<long> id{0};
  std::atomic<bool> started{false};
  // Set once the thread is done with the gate. The kernel's word that the
  // thread has gone orders nothing for ThreadSanitizer, so this is what
  // orders the thread's last look at the gate before the gate's end.
  std::atomic<bool> passed{false};
  pthread_t thread = spawnThread(std::size_t{256} << 10, [&] {
    id = platform::currentThreadId();
    started = true;
    gate.wait();
    passed = true;
  });
  bool detached = platform::detachWatched(thread);
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  if (detached) {
    EXPECT_NE(id.load(), platform::currentThreadId());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(platform::threadHasLeft(id.load())) << "reported gone while it waits";
    gate.open();
    EXPECT_TRUE(eventually([&] { return platform::threadHasLeft(id.load()); }));
  } else {
    gate.open();
    EXPECT_TRUE(eventually([&] { return platform::joinIfEnded(thread); }));
  }
  EXPECT_TRUE(passed.load());
}

TEST(WorkerThreadsEnd, TheFinalWaitLeavesNoWorkerThreadBehind) {
  // A sanitizer starts a thread of its own with the first thread; it is
  // there before the count, and the first thread itself is not.
  std::thread([] {}).join();
  const std::size_t before = settledThreadCount();
  Gate gate;
  {
    WorkerList workers;
    for (int i = 0; i < 64; ++i) workers.start([&gate] { gate.wait(); });
    EXPECT_EQ(test::threadCount(::getpid()), before + 64);
    gate.open();
    ASSERT_TRUE(eventually([&] { return workers.allFinished(); }));
    workers.joinAll();
    if (test::threadsLeaveTheCountByJoin())
      EXPECT_EQ(test::threadCount(::getpid()), before) << "joinAll returned while workers were still ending";
    else
      EXPECT_TRUE(eventually([&] { return test::threadCount(::getpid()) == before; })) << "workers left running";
  }
}

TEST(WorkerThreadsEnd, StacksOfGoneWorkersServeTheNextOnes) {
  // Each worker notes an address on its own stack; one stack is 2 MiB, so
  // addresses that fall into few distinct 2 MiB slots show reuse. Without
  // it, each of the 300 workers would run on a stack of its own.
  std::mutex mutex;
  std::set<std::uintptr_t> slots;
  WorkerList workers;
  for (int i = 0; i < 300; ++i) {
    std::atomic<bool> done{false};
    workers.reap();
    workers.start([&] {
      int local = 0;
      std::lock_guard lock(mutex);
      slots.insert(reinterpret_cast<std::uintptr_t>(&local) / kWorkerStackSize);
      done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load() && workers.allFinished(); }));
    std::this_thread::sleep_for(200us);
  }
  workers.joinAll();
  // Two slots per stack at most: a stack need not be aligned to its size.
  EXPECT_LT(slots.size(), 100u);
}

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0 && (p.revents & POLLIN) != 0;
}

TEST(WorkerThreadsEnd, TheLastWorkerToEndWakesTheWaiter) {
  {
    WorkerList none;
    int notice = none.finishNotice();
    ASSERT_GE(notice, 0);
    EXPECT_TRUE(readable(notice, 0ms)) << "no worker runs, yet the notice waits";
  }
  Gate first, last;
  WorkerList workers;
  for (int i = 0; i < 8; ++i) workers.start([&first] { first.wait(); });
  workers.start([&last] { last.wait(); });
  // Asked for while they run, as the drain does at the end of the loop.
  const int notice = workers.finishNotice();
  ASSERT_GE(notice, 0);
  EXPECT_EQ(workers.finishNotice(), notice);
  first.open();
  EXPECT_FALSE(readable(notice, 200ms)) << "woken while a worker still runs";
  last.open();
  EXPECT_TRUE(readable(notice, 10s));
  EXPECT_TRUE(eventually([&] { return workers.allFinished(); }));
  workers.joinAll();
}

}  // namespace
}  // namespace korvel
