#pragma once
// One git run from spawn to reap, held by one object, as git's own
// run-command keeps a child in one struct between start_command and
// finish_command: the child and its pid, the agent's ends of its three
// pipes, the output budget, the notice that git has been collected, and the
// three helper threads that feed standard input and drain standard output
// and standard error. The helpers work on the object's members and are
// joined before it goes, on every road.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/memory/byte_buffer.hpp"
#include "core/sys/agent_error.hpp"
#include "core/sys/cancel_flag.hpp"
#include "core/sys/unique_fd.hpp"
#include "core/wire/reply.hpp"
#include "git/invocation.hpp"
#include "git/run_outcome.hpp"
#include "platform/platform.hpp"

namespace korvel::git {

// Where the chunks of a run with "progress" go as git's standard error
// delivers them, from the thread that reads it. The request layer makes it,
// so git/ knows nothing of messages or request ids.
using ProgressSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

inline constexpr std::size_t kReadChunk = 8192;

class GitRun {
 public:
  // progress receives standard error's chunks when the invocation asks for
  // progress.
  explicit GitRun(ProgressSink progress);
  GitRun(const GitRun&) = delete;
  GitRun& operator=(const GitRun&) = delete;
  // Lets the helpers still running end (after kDrainGrace at most) and
  // joins them.
  ~GitRun();

  // Starts "git" through the search path, in a new process group of its own,
  // with every signal at its default, an empty signal mask and the
  // invocation's working directory, and starts the helpers. The
  // invocation's output file, if any, is closed once the child has it. On
  // failure nothing runs.
  Result<void> start(GitInvocation invocation);

  // Waits for git, killing its whole group on cancel or once the output
  // passes its limit, and answers {"exitCode","stderr","stdout"} or the
  // error of the run.
  Outcome finish(const CancelFlag& cancel);

 private:
  // A pipe that turns readable, for good, once notify has been called. The
  // helpers poll it beside their own pipe; nothing reads or closes it while
  // they run, so no thread closes a descriptor another one waits on.
  class NoticePipe {
   public:
    int open();  // 0 or the errno value
    void notify();
    bool notified() const { return notified_; }
    int fd() const { return read_.get(); }

   private:
    UniqueFd read_;
    UniqueFd write_;
    bool notified_ = false;
  };

  class DrainWait;

  struct Helper {
    pthread_t thread{};
    bool running = false;
  };

  Result<void> spawn(GitInvocation& invocation);
  void killGroup();
  Result<std::optional<int>> tryCollect();
  void startHelper(Helper& helper, void (GitRun::*body)());
  static void join(Helper& helper);

  // The helper bodies. Each moves its pipe end into its own frame and
  // closes it on every way out, so git never blocks on a pipe nobody holds.
  void readStdout();
  void readStderr();
  void readStream(UniqueFd pipe, bool withProgress, StreamDelivery& delivered);
  void feedStdin();

  // The child: its pid from a successful spawn until it is collected. No
  // signal is sent after that, when the number may belong to another process.
  pid_t pid_ = -1;
  bool collected_ = false;
  std::unique_ptr<platform::ChildExitWaiter> exitWaiter_;

  // The agent's ends of git's pipes; each moves to its helper on start.
  UniqueFd stdinWrite_;
  UniqueFd stdoutRead_;  // empty when standard output goes to a file
  UniqueFd stderrRead_;
  ByteBuffer stdinBytes_;

  // The output budget: every byte read from either stream, discarded chunks
  // included, against the limit; overflow is set once a chunk took captured
  // past it, and never cleared.
  std::uint64_t outputLimit_ = 0;
  std::atomic<std::uint64_t> captured_{0};
  std::atomic<bool> overflow_{false};

  bool progressWanted_ = false;
  ProgressSink progress_;
  NoticePipe gitCollected_;

  Helper stdoutHelper_;
  Helper stderrHelper_;
  Helper stdinHelper_;
  StreamDelivery stdout_;
  StreamDelivery stderr_;
};

}  // namespace korvel::git
