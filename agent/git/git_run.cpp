#include "git/git_run.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/sys/process_groups.hpp"
#include "core/sys/thread.hpp"
#include "git/git_errors.hpp"
#include "git/git_limits.hpp"
#include "git/program_search.hpp"

namespace korvel::git {
namespace {

// What a git that could not start is reported as. ENOENT stands for a
// missing working directory as well as a missing git: the child's chdir and
// its exec fail alike.
AgentError startError(int e) { return e == ENOENT ? gitNotFound() : fromSystemError(e); }

constexpr std::size_t kHelperStackSize = 256 * 1024;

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

GitRun::GitRun(ProgressSink progress) : progress_(std::move(progress)) {}

GitRun::~GitRun() {
  // finish has told the helpers already unless it gave up on git early;
  // then a stream git still holds gets the grace period like any other.
  if (!gitCollected_.notified()) gitCollected_.notify();
  join(stdinHelper_);
  join(stdoutHelper_);
  join(stderrHelper_);
}

Result<void> GitRun::start(GitInvocation invocation) {
  if (int e = gitCollected_.open()) return fail(fromSystemError(e));
  if (auto spawned = spawn(invocation); !spawned) return spawned;
  outputLimit_ = invocation.outputLimit;
  progressWanted_ = invocation.progress;
  stdinBytes_ = std::move(invocation.stdinBytes);
  startHelper(stdoutHelper_, &GitRun::readStdout);
  startHelper(stderrHelper_, &GitRun::readStderr);
  startHelper(stdinHelper_, &GitRun::feedStdin);
  return {};
}

Result<void> GitRun::spawn(GitInvocation& invocation) {
  auto program = findProgram("git", invocation.workingDirectory, programSearchPath());
  if (!program) return fail(startError(program.error()));

  // The child's ends live only until the spawn has duplicated them onto 0,
  // 1 and 2; being close-on-exec, the originals never reach git.
  UniqueFd stdinRead, stdoutWrite, stderrWrite;
  if (int e = platform::openPipe(stdinRead, stdinWrite_)) return fail(fromSystemError(e));
  if (!invocation.stdoutFile)
    if (int e = platform::openPipe(stdoutRead_, stdoutWrite)) return fail(fromSystemError(e));
  if (int e = platform::openPipe(stderrRead_, stderrWrite)) return fail(fromSystemError(e));
  int childStdout = invocation.stdoutFile ? invocation.stdoutFile.get() : stdoutWrite.get();

  SpawnSettings settings;
  settings.check(posix_spawn_file_actions_adddup2(settings.actions(), stdinRead.get(), STDIN_FILENO));
  settings.check(posix_spawn_file_actions_adddup2(settings.actions(), childStdout, STDOUT_FILENO));
  settings.check(posix_spawn_file_actions_adddup2(settings.actions(), stderrWrite.get(), STDERR_FILENO));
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
  int e = 0;
  {
    // Registered before anyone may kill the groups of all runs: an agent
    // ending at once leaves no git behind, not even one that has just started.
    ProcessGroups::Spawning spawning(gitProcessGroups());
    if (!spawning.allowed()) return fail(aborted());
    // Where the C library does see the child's error, it still counts: the
    // directory or git may have gone since findProgram looked.
    e = posix_spawn(&pid, program->c_str(), settings.actions(), settings.attributes(), argv.data(), envp.data());
    if (e == 0) spawning.started(pid);
  }
  invocation.stdoutFile.reset();
  if (e != 0) return fail(startError(e));
  pid_ = pid;
  exitWaiter_ = std::make_unique<platform::ChildExitWaiter>(pid);
  return {};
}

void GitRun::killGroup() {
  if (pid_ > 0 && !collected_) ::kill(-pid_, SIGKILL);
}

Result<std::optional<int>> GitRun::tryCollect() {
  int status = 0;
  // The group leaves the register in the step that collects its leader.
  pid_t r = gitProcessGroups().collect(pid_, &status);
  if (r < 0) return fail(fromSystemError(errno));
  if (r == 0) return std::optional<int>{};
  collected_ = true;
  return std::optional<int>(status);
}

void GitRun::startHelper(Helper& helper, void (GitRun::*body)()) {
  helper.thread = spawnThread(kHelperStackSize, [this, body] { (this->*body)(); });
  helper.running = true;
}

void GitRun::join(Helper& helper) {
  if (!helper.running) return;
  pthread_join(helper.thread, nullptr);
  helper.running = false;
}

Outcome GitRun::finish(const CancelFlag& cancel) {
  // The first poll comes before any pause, so a cancel that arrived while
  // git was starting is acted on at once. The signal is repeated at every
  // poll until git is collected, and never sent after that.
  bool killed = false;
  int status = 0;
  for (;;) {
    if (cancel.isSet() || overflow_.load()) {
      killGroup();
      killed = true;
    }
    auto exited = tryCollect();
    if (!exited) return fail(std::move(exited.error()));
    if (*exited) {
      status = **exited;
      break;
    }
    // The pause ends early when git exits, so a short git call is answered
    // as soon as it is done instead of at the end of the period.
    exitWaiter_->waitForExit(kPollPeriod);
  }
  // From here a stream still open is held by a descendant that left git's
  // group; the helpers give it a grace period and then end as at its end.
  gitCollected_.notify();

  join(stdinHelper_);
  join(stdoutHelper_);
  RunObservation observed{.status = status, .killed = killed};
  observed.stdoutDelivery = std::move(stdout_);
  if (isDelivered(observed.stdoutDelivery)) {
    join(stderrHelper_);
    observed.stderrDelivery = std::move(stderr_);
  }
  // Read once more now that both readers are done and all they did is seen.
  observed.overflow = overflow_.load();
  return decideRunOutcome(std::move(observed));
}

}  // namespace korvel::git
