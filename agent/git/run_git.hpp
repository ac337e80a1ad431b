#pragma once
// The "git" operation: validates the request into an invocation, runs git
// under supervision and answers its exit code and captured output.
#include <cstdint>

#include "core/arguments.hpp"
#include "core/cancel_flag.hpp"
#include "core/file_handle_table.hpp"
#include "core/reply.hpp"

namespace korvel::git {

Outcome runGit(const Request& request, const CancelFlag& cancel, FileHandleTable& handles, std::uint64_t requestId);

}  // namespace korvel::git
