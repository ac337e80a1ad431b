#include "git/run_git.hpp"

#include "git/invocation.hpp"
#include "git/supervision.hpp"

namespace korvel::git {

Outcome runGit(const Request& request, const CancelFlag& cancel, FileHandleTable& handles, ProgressSink progress) {
  auto invocation = prepareGitInvocation(request, handles, cancel);
  if (!invocation) return fail(std::move(invocation.error()));
  return superviseGit(std::move(*invocation), cancel, std::move(progress));
}

}  // namespace korvel::git
