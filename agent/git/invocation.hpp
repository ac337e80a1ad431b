#pragma once
// GitInvocation: everything one git run needs, validated from the request
// before anything is started. prepareGitInvocation is the only place that
// decides what git sees: the argument vector, the environment, where its
// standard output goes, and what it reads on standard input.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/memory/byte_buffer.hpp"
#include "core/sys/agent_error.hpp"
#include "core/wire/arguments.hpp"
#include "core/sys/cancel_flag.hpp"
#include "core/sys/file_handle_table.hpp"
#include "core/sys/limits.hpp"
#include "core/sys/unique_fd.hpp"
#include "git/git_limits.hpp"

namespace korvel::git {

struct GitInvocation {
  // "git", the two fixed -c options, then the request's "args" unchanged.
  std::vector<std::string> argv;
  // "NAME=value" entries: the agent's environment with the fixed variables
  // (and GIT_INDEX_FILE) replacing inherited ones of the same name.
  std::vector<std::string> environment;
  std::string workingDirectory;
  // Standard output and standard error together.
  std::uint64_t outputLimit = kMaxOutputLimit;
  // A close-on-exec duplicate of an open handle's descriptor; empty means
  // standard output is captured through a pipe.
  UniqueFd stdoutFile;
  ByteBuffer stdinBytes;
  bool progress = false;
};

// What turns the request's "stdin" into git's input: the Base64 argument
// reader, unless a test puts something between the cancel checks before and
// after it.
using InputReader = std::function<Result<std::optional<ByteBuffer>>(const Request&)>;
Result<std::optional<ByteBuffer>> readStdinArgument(const Request& request);

// Validates in a fixed order, so that the first wrong member decides the
// error; starts nothing and writes nothing.
// "stdoutFile" names a handle of handles. A cancel already set when the
// checks reach the input, or set while it is decoded, stops the run before
// git starts.
Result<GitInvocation> prepareGitInvocation(const Request& request, FileHandleTable& handles, const CancelFlag& cancel,
                                           const InputReader& readInput = readStdinArgument);

}  // namespace korvel::git
