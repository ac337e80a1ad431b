// The register of git's process groups: what killAll reaches, and that
// nothing starts after it.
#include "core/sys/process_groups.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvel
