#pragma once
// The failures of a git run that have codes of their own (a cancelled run's
// "aborted" is every cancelled request's, beside the CancelFlag).
#include "core/sys/agent_error.hpp"

namespace korvel::git {

// No git on the search path: "git-not-found".
AgentError gitNotFound();
// Output past the run's "maxOutputBytes": "output-too-large".
AgentError outputTooLarge();

}  // namespace korvel::git
