#include "git/run_git.hpp"

#include "git/invocation.hpp"

namespace korvel::git {

// Validation only for now: a request that passes it is answered as before,
// until git is actually started.
Result<Reply> runGit(RequestContext& ctx) {
  auto invocation = prepareGitInvocation(ctx.request, ctx);
  if (!invocation) return fail(std::move(invocation.error()));
  return fail(invalidArgument("Unsupported agent operation"));
}

}  // namespace korvel::git
