#pragma once
// The "git" operation: validates the request into an invocation, runs git
// under supervision and answers its exit code and captured output.
#include <cstdint>

#include "core/wire/arguments.hpp"
#include "core/sys/cancel_flag.hpp"
#include "core/sys/file_handle_table.hpp"
#include "core/wire/reply.hpp"
#include "git/git_run.hpp"

namespace korvel::git {

// With "progress" set, each chunk of git's standard error also goes to
// progress as it arrives.
Outcome runGit(const Request& request, const CancelFlag& cancel, FileHandleTable& handles, ProgressSink progress);

}  // namespace korvel::git
