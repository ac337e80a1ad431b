#include "git/git_operation.hpp"

#include "git/git_run.hpp"
#include "git/invocation.hpp"

namespace korvel::git {

Outcome runGit(const Request& request, const CancelFlag& cancel, FileHandleTable& handles, ProgressSink progress) {
  auto invocation = prepareGitInvocation(request, handles, cancel);
  if (!invocation) return fail(std::move(invocation.error()));
  GitRun run(std::move(progress));
  if (auto started = run.start(std::move(*invocation)); !started) return fail(std::move(started.error()));
  return run.finish(cancel);
}

}  // namespace korvel::git
