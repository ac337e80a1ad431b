#include "git/git_errors.hpp"

namespace korvel::git {

AgentError gitNotFound() { return AgentError{"Git is not installed", "git-not-found"}; }

AgentError outputTooLarge() { return AgentError{"Git output exceeded the size limit", "output-too-large"}; }

}  // namespace korvel::git
