#pragma once
// AgentError is the failure outcome of every handler. All mapping from system
// error numbers to wire codes happens in fromSystemError, nowhere else.
//
// The agent reports errors in three ways, each where it fits:
// - Result<T> (below), a value or an AgentError: every handler, and every
//   step whose error goes into the reply unchanged. Nothing is thrown.
// - A bare errno value, 0 for success: the calls of platform/ and the steps
//   of fs/ and git/ below a handler (the tree removal, the pipes), where the
//   caller must still tell one errno from another ("rm" with "force"
//   forgives ENOENT alone) before fromSystemError makes it a reply.
// - tl::expected<T, int>, a value or an errno: a step that yields a value
//   and whose caller maps the errno its own way (git/program_search: ENOENT
//   becomes "git-not-found", git/git_errors.hpp).
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvel {

struct AgentError {
  std::string message;
  std::string code;

  bool operator==(const AgentError&) const = default;
};

// An error the agent detects itself: code "EINVAL" with a fixed message.
AgentError invalidArgument(std::string_view message);

// A failure reported by the system: the errno name for the eight names the
// protocol knows, "EIO" otherwise; the message is strerror_r's text followed
// by " (os error N)".
AgentError fromSystemError(int errnum);

// A failure without a system error number: code "EIO" and the given text.
AgentError ioError(std::string_view message);

// A failure inside the agent's own machinery that no request member caused
// (a helper thread that never delivered its result). The protocol has no
// code of its own for it: it travels as "EINVAL", the code of the errors
// the agent detects itself, with the given text.
AgentError internalError(std::string_view message);

template <class T>
using Result = tl::expected<T, AgentError>;

inline tl::unexpected<AgentError> fail(AgentError error) { return tl::unexpected<AgentError>(std::move(error)); }

}  // namespace korvel
