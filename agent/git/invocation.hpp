#pragma once
// GitInvocation: everything one git run needs, validated from the request
// before anything is started. prepareGitInvocation is the only place that
// decides what git sees: the argument vector, the environment, where its
// standard output goes, and what it reads on standard input.
#include <cstdint>
#include <string>
#include <vector>

#include "core/agent_error.hpp"
#include "core/byte_buffer.hpp"
#include "core/request_state.hpp"
#include "core/unique_fd.hpp"

namespace korvel::git {

inline constexpr std::size_t kMaxGitArguments = 4096;
inline constexpr std::uint64_t kMinOutputLimit = 1024;
inline constexpr std::uint64_t kMaxOutputLimit = 67108864;  // 64 MiB, also the default

inline constexpr std::string_view kAborted = "Git operation was aborted";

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

// Validates in a fixed order, so that the first wrong member decides the
// error; starts nothing and writes nothing.
Result<GitInvocation> prepareGitInvocation(const Request& request, RequestContext& ctx);

}  // namespace korvel::git
