// The register of git's process groups: what killAll reaches, and that
// nothing starts after it.
#include "core/sys/process_groups.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

// This program's operator new counts, on the thread that asks, the
// allocations made while counting is on. ThreadSanitizer's runtime defines
// operator new itself, so that a program of its build cannot replace it.
#if defined(__SANITIZE_THREAD__)
#define KORVEL_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEL_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef KORVEL_COUNTS_ALLOCATIONS
#define KORVEL_COUNTS_ALLOCATIONS 1
#endif

namespace {
thread_local bool countingAllocations = false;
thread_local int allocations = 0;
}  // namespace

#if KORVEL_COUNTS_ALLOCATIONS
void* operator new(std::size_t size) {
  if (countingAllocations) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace korvel {
namespace {

// A sleep in a process group of its own, as git runs.
pid_t spawnSleeper(ProcessGroups::Spawning& spawning) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  char sleep[] = "sleep", seconds[] = "300";
  char* argv[] = {sleep, seconds, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int e = posix_spawnp(&pid, "sleep", nullptr, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  if (e != 0) return -1;
  spawning.started(pid);
  return pid;
}

TEST(ProcessGroups, KillAllEndsEveryRegisteredGroupAndRefusesLaterSpawns) {
  ProcessGroups groups;
  pid_t collected = -1, killed = -1;
  {
    ProcessGroups::Spawning spawning(groups);
    ASSERT_TRUE(spawning.allowed());
    collected = spawnSleeper(spawning);
    killed = spawnSleeper(spawning);
  }
  ASSERT_GT(collected, 0);
  ASSERT_GT(killed, 0);
  ASSERT_EQ(groups.size(), 2u);

  // Collected, a group leaves the register: its number may be another's.
  int status = 0;
  EXPECT_EQ(groups.collect(collected, &status), 0);  // still running
  EXPECT_EQ(groups.size(), 2u);
  ASSERT_EQ(::kill(collected, SIGKILL), 0);
  while (groups.collect(collected, &status) == 0) ::usleep(1000);
  EXPECT_EQ(groups.size(), 1u);

  groups.killAll();
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ProcessGroups::Spawning late(groups);
  EXPECT_FALSE(late.allowed());
}

// A git that has started must be registered even when the system refuses
// memory just then: the room is taken before the spawn, never after it.
TEST(ProcessGroups, RegisteringAStartedLeaderNeedsNoMemory) {
  if (!KORVEL_COUNTS_ALLOCATIONS) GTEST_SKIP() << "allocations are not counted under ThreadSanitizer";
  ProcessGroups groups;
  std::vector<std::unique_ptr<ProcessGroups::Spawning>> spawns;
  for (int i = 0; i < 40; ++i) spawns.push_back(std::make_unique<ProcessGroups::Spawning>(groups));
  countingAllocations = true;
  for (int i = 0; i < 40; ++i) spawns[static_cast<std::size_t>(i)]->started(100000 + i);
  countingAllocations = false;
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(groups.size(), 40u);
  // A group that is no process answers ECHILD, which collects it.
  int status = 0;
  for (int i = 0; i < 40; ++i) groups.collect(100000 + i, &status);
  EXPECT_EQ(groups.size(), 0u);
}

}  // namespace
}  // namespace korvel
