#include "git/supervision.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <memory>

#include "core/worker_list.hpp"
#include "git/streams.hpp"
#include "platform/platform.hpp"

namespace korvel::git {
namespace {

constexpr std::size_t kHelperStackSize = 256 * 1024;
constexpr std::chrono::milliseconds kPollPeriod{10};

// A helper thread of a run. Joined by the supervisor on the normal road; on
// the roads that give up on a thread it is detached instead, and what it
// still uses it owns through shared pointers.
class HelperThread {
 public:
  template <class Body>
  explicit HelperThread(Body body) : thread_(spawnThread(kHelperStackSize, std::move(body))) {}
  HelperThread(const HelperThread&) = delete;
  HelperThread& operator=(const HelperThread&) = delete;
  ~HelperThread() {
    if (joinable_) pthread_detach(thread_);
  }
  void join() {
    pthread_join(thread_, nullptr);
    joinable_ = false;
  }

 private:
  pthread_t thread_;
  bool joinable_ = true;
};

// The file actions and attributes of one spawn, destroyed with it.
class SpawnSettings {
 public:
  SpawnSettings() {
    error_ = posix_spawn_file_actions_init(&actions_);
    haveActions_ = error_ == 0;
    if (haveActions_) error_ = posix_spawnattr_init(&attributes_);
    haveAttributes_ = haveActions_ && error_ == 0;
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  ~SpawnSettings() {
    if (haveActions_) posix_spawn_file_actions_destroy(&actions_);
    if (haveAttributes_) posix_spawnattr_destroy(&attributes_);
  }

  // Records the first failure; later steps do nothing after one.
  void check(int result) {
    if (error_ == 0) error_ = result;
  }
  int error() const { return error_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool haveActions_ = false;
  bool haveAttributes_ = false;
  int error_ = 0;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

GitChild::GitChild(pid_t pid) : pid_(pid), exitWaiter_(std::make_unique<platform::ChildExitWaiter>(pid)) {}

Result<GitChild> GitChild::spawn(GitInvocation& invocation, Pipes& agentEnds) {
  // The child's ends live only until the spawn has duplicated them onto 0,
  // 1 and 2; being close-on-exec, the originals never reach git.
  UniqueFd stdinRead, stdoutWrite, stderrWrite;
  if (int e = platform::openPipe(stdinRead, agentEnds.stdinWrite)) return fail(fromSystemError(e));
  if (!invocation.stdoutFile)
    if (int e = platform::openPipe(agentEnds.stdoutRead, stdoutWrite)) return fail(fromSystemError(e));
  if (int e = platform::openPipe(agentEnds.stderrRead, stderrWrite)) return fail(fromSystemError(e));
  int childStdout = invocation.stdoutFile ? invocation.stdoutFile.get() : stdoutWrite.get();

  SpawnSettings settings;
  settings.check(posix_spawn_file_actions_adddup2(settings.actions(), stdinRead.get(), STDIN_FILENO));
  settings.check(posix_spawn_file_actions_adddup2(settings.actions(), childStdout, STDOUT_FILENO));
  settings.check(posix_spawn_file_actions_adddup2(settings.actions(), stderrWrite.get(), STDERR_FILENO));
  // The directory is not tested beforehand: a missing one fails the spawn
  // with ENOENT, like a missing git.
  settings.check(posix_spawn_file_actions_addchdir_np(settings.actions(), invocation.workingDirectory.c_str()));

  // Process group 0: the child's own pid, so that one kill reaches git and
  // everything it starts. Ignored signals and the signal mask survive exec,
  // and git passes ignored signals on to what it runs: whatever the agent
  // ignores itself (SIGPIPE) or inherited from its host, git starts with
  // every signal at its default and none blocked.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // After the duplications above, so that git keeps exactly 0, 1 and 2.
  settings.check(platform::closeOtherDescriptorsOnSpawn(settings.actions(), &flags));
  settings.check(posix_spawnattr_setflags(settings.attributes(), flags));
  settings.check(posix_spawnattr_setpgroup(settings.attributes(), 0));
  sigset_t defaults, mask;
  sigfillset(&defaults);
  // These two have no disposition but their default to restore.
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&mask);
  settings.check(posix_spawnattr_setsigdefault(settings.attributes(), &defaults));
  settings.check(posix_spawnattr_setsigmask(settings.attributes(), &mask));
  if (settings.error() != 0) return fail(fromSystemError(settings.error()));

  auto argv = pointers(invocation.argv);
  auto envp = pointers(invocation.environment);
  pid_t pid = -1;
  int e = posix_spawnp(&pid, "git", settings.actions(), settings.attributes(), argv.data(), envp.data());
  invocation.stdoutFile.reset();
  if (e == ENOENT) return fail(AgentError{"Git is not installed", "git-not-found"});
  if (e != 0) return fail(fromSystemError(e));
  return GitChild(pid);
}

void GitChild::killGroup() {
  if (!collected_) ::kill(-pid_, SIGKILL);
}

Result<std::optional<int>> GitChild::tryCollect() {
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r < 0) return fail(fromSystemError(errno));
  if (r == 0) return std::optional<int>{};
  collected_ = true;
  return std::optional<int>(status);
}

Result<Reply> superviseGit(GitInvocation invocation, const CancelFlag& cancel, std::uint64_t requestId) {
  auto collected = std::make_shared<GitCollected>();
  if (int e = collected->open()) return fail(fromSystemError(e));

  GitChild::Pipes pipes;
  auto child = GitChild::spawn(invocation, pipes);
  if (!child) return fail(std::move(child.error()));

  auto budget = std::make_shared<OutputBudget>();
  auto out = std::make_shared<StreamReader>(std::move(pipes.stdoutRead), budget, collected, invocation.outputLimit,
                                            requestId, false);
  auto err = std::make_shared<StreamReader>(std::move(pipes.stderrRead), budget, collected, invocation.outputLimit,
                                            requestId, invocation.progress);
  auto feeder = std::make_shared<StdinFeeder>(std::move(pipes.stdinWrite), std::move(invocation.stdinBytes), collected);
  HelperThread outThread([out] { out->run(); });
  HelperThread errThread([err] { err->run(); });
  HelperThread feederThread([feeder] { feeder->run(); });

  // The first poll comes before any pause, so a cancel that arrived while
  // git was starting is acted on at once. The signal is repeated at every
  // poll until git is collected, and never sent after that.
  bool killed = false;
  int status = 0;
  for (;;) {
    if (cancel.isSet() || budget->overflow.load()) {
      child->killGroup();
      killed = true;
    }
    auto exited = child->tryCollect();
    if (!exited) return fail(std::move(exited.error()));  // the helpers finish on their own
    if (*exited) {
      status = **exited;
      break;
    }
    // The pause ends early when git exits, so a short git call is answered
    // as soon as it is done instead of at the end of the period.
    child->waitForExit(kPollPeriod);
  }
  // From here a stream still open is held by a descendant that left git's
  // group; the helpers give it a grace period and then end as at its end.
  collected->notify();

  feederThread.join();
  outThread.join();
  auto& stdoutBytes = out->delivered();
  if (!stdoutBytes) return fail(invalidArgument("Output reader failed"));
  if (!*stdoutBytes) return fail(std::move(stdoutBytes->error()));
  errThread.join();
  auto& stderrBytes = err->delivered();
  if (!stderrBytes) return fail(invalidArgument("Error reader failed"));
  if (!*stderrBytes) return fail(std::move(stderrBytes->error()));

  // Overflow wins over a cancel: the host learns that the output was lost.
  if (budget->overflow.load()) return fail(AgentError{"Git output exceeded the size limit", "output-too-large"});
  if (killed) return fail(AgentError{std::string(kAborted), "aborted"});

  int exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  Reply value = Reply::object();
  value.set("exitCode", Reply::unsignedInteger(static_cast<std::uint64_t>(exitCode)))
      .set("stderr", Reply::bytes(std::move(**stderrBytes)))
      .set("stdout", Reply::bytes(std::move(**stdoutBytes)));
  return value;
}

}  // namespace korvel::git
