#pragma once
// Running one validated git invocation: GitChild owns the process from
// spawn to reap, and superviseGit drives a whole run, from the start of git
// to the reply value.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

#include "core/agent_error.hpp"
#include "core/reply.hpp"
#include "core/request_state.hpp"
#include "core/unique_fd.hpp"
#include "git/invocation.hpp"
#include "platform/platform.hpp"

namespace korvel::git {

// The only holder of git's pid. It exists from a successful spawn until the
// child has been collected, and it refuses to signal after that, when the
// number may already belong to some other process.
class GitChild {
 public:
  struct Pipes {
    UniqueFd stdinWrite;
    UniqueFd stdoutRead;  // empty when standard output goes to a file
    UniqueFd stderrRead;
  };

  // Starts "git" through the search path in a new process group of its own,
  // with every signal at its default, an empty signal mask and the
  // invocation's working directory. The invocation's output file, if any, is
  // released once the child has it.
  static Result<GitChild> spawn(GitInvocation& invocation, Pipes& agentEnds);

  GitChild(GitChild&&) noexcept = default;
  GitChild& operator=(GitChild&&) = delete;

  // SIGKILL to the whole group, so that what git started goes too.
  void killGroup();
  // Collects the child if it has exited: its wait status, or nullopt while
  // it runs; an error when waiting itself fails.
  Result<std::optional<int>> tryCollect();
  // Sleeps up to timeout, waking early when the child exits.
  void waitForExit(std::chrono::milliseconds timeout) { exitWaiter_->waitForExit(timeout); }

 private:
  explicit GitChild(pid_t pid);

  pid_t pid_;
  bool collected_ = false;
  std::unique_ptr<platform::ChildExitWaiter> exitWaiter_;
};

// Starts git, feeds and drains it, stops it on cancel or overflow, and
// builds the reply value: {"exitCode","stderr","stdout"} or an error.
Result<Reply> superviseGit(GitInvocation invocation, const CancelFlag& cancel, std::uint64_t requestId);

}  // namespace korvel::git
