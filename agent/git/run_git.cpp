#include "git/run_git.hpp"

#include "git/invocation.hpp"
#include "git/supervision.hpp"

namespace korvel::git {

Result<Reply> runGit(RequestContext& ctx) {
  auto invocation = prepareGitInvocation(ctx.request, ctx);
  if (!invocation) return fail(std::move(invocation.error()));
  return superviseGit(std::move(*invocation), *ctx.cancelFlag, ctx.id);
}

}  // namespace korvel::git
