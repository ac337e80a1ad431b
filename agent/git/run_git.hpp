#pragma once
// The "git" operation: validates the request into an invocation, runs git
// under supervision and answers its exit code and captured output.
#include "core/agent_error.hpp"
#include "core/reply.hpp"
#include "core/request_state.hpp"

namespace korvel::git {

Result<Reply> runGit(RequestContext& ctx);

}  // namespace korvel::git
