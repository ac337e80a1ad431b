// Signal dispositions and the signal mask survive exec, so the agent starts
// with whatever its host had. Neither the agent nor the git it starts may
// depend on that.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "agent_process.hpp"
#include "git_fixture.hpp"

namespace korvel::test {
namespace {

// The standard signals (1 to 31) in a mask that /proc/PID/status shows. The C
// library's posix_spawn leaves its own reserved signals (32 and 33 in glibc)
// ignored in every child it starts; programs never see or use them.
std::uint64_t standardSignals(const std::string& status, const std::string& field) {
  auto at = status.find(field + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16) & 0x7fffffffu;
}

// With SIGCHLD ignored the kernel reaps children itself, and every wait for
// git fails with ECHILD.
TEST(InheritedSignals, GitRunsWhenTheHostIgnoresSigchld) {
  GitRepo repo;
  AgentProcess agent({.shellPrelude = ignoringSignals("CHLD")});
  auto version = agent.call(1, gitRequest(repo.path(), {"--version"}));
  EXPECT_EQ(stdoutOf(version).rfind("git version ", 0), 0u) << errorOf(version);
  // git waits for the shell of an alias in turn.
  auto alias = agent.call(2, gitRequest(repo.path(), shellArgs("echo ran")));
  EXPECT_EQ(stdoutOf(alias), "ran\n") << errorOf(alias);
}

// git, and the programs it starts (which keep ignored signals across exec),
// must see every signal at its default and none blocked, whatever the host
// ignored or blocked.
TEST(InheritedSignals, GitStartsWithDefaultDispositionsAndAnEmptyMask) {
  if (::access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "needs /proc to read the masks of git and its shell";
  GitRepo repo;
  // posix_spawn hands the calling thread's mask to the agent.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  sigaddset(&blocked, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  AgentProcess agent({.shellPrelude = ignoringSignals("CHLD INT TERM HUP QUIT USR1 PIPE")});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  // git catches some signals itself and clears the mask of what it starts:
  // what it passes on shows in the shell it runs, its own mask in itself,
  // the shell's parent.
  auto reply = agent.call(1, gitRequest(repo.path(), shellArgs("sed -n 's/^SigIgn:/ignored:/p' /proc/self/status; "
                                                               "sed -n 's/^SigBlk:/blocked:/p' /proc/$PPID/status")));
  std::string status = stdoutOf(reply);
  EXPECT_EQ(standardSignals(status, "ignored"), 0u) << status << errorOf(reply);
  EXPECT_EQ(standardSignals(status, "blocked"), 0u) << status;
}

}  // namespace
}  // namespace korvel::test
