#pragma once
// The two arguments a person may give the agent by hand. A host starts it
// with none, and any other command line is ignored.
#include <optional>

namespace korvel {

// With "--version" or "--help" as the first argument: writes the answer to
// standard output and gives the exit status (0, or 1 when the answer could
// not be written), before any other start-up step: HOME is not looked at,
// no hello line is written and standard input is never read. Otherwise
// nothing is done and nullopt comes back.
std::optional<int> answerCommandLine(int argc, char** argv);

}  // namespace korvel
