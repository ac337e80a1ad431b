#pragma once
// How a git run is answered, decided from what its supervisor observed once
// git was collected and its readers had ended. Nothing here waits or
// touches a process: GitRun::finish gathers the observation, this decides.
#include <optional>

#include "core/memory/byte_buffer.hpp"
#include "core/sys/agent_error.hpp"
#include "core/wire/reply.hpp"

namespace korvel::git {

// What a stream reader hands over after its thread has ended: the bytes it
// kept or its read error; nothing when it failed internally.
using StreamDelivery = std::optional<Result<ByteBuffer>>;

inline bool isDelivered(const StreamDelivery& d) { return d && *d; }

struct RunObservation {
  int status = 0;        // git's status as waitpid gave it
  bool killed = false;   // the supervisor signalled git's group, on a cancel or an overflow it saw
  bool overflow = false;  // the output passed its limit, read once both readers had ended
  StreamDelivery stdoutDelivery;
  // Looked at only when standard output was delivered: its reader is not
  // waited for otherwise.
  StreamDelivery stderrDelivery;
};

// In this order: a reader's failure (standard output's first), then an
// overflow, then a kill (only a cancel is left to have caused it), then
// {"exitCode","stderr","stdout"} with the exit status, or 1 when a signal
// the agent did not send ended git.
Outcome decideRunOutcome(RunObservation observed);

}  // namespace korvel::git
