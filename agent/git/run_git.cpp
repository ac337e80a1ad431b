// Not built yet: answers as an unknown operation does.
#include "git/run_git.hpp"

namespace korvel::git {
Result<Reply> runGit(RequestContext&) { return fail(invalidArgument("Unsupported agent operation")); }
}  // namespace korvel::git
