#include "git/run_outcome.hpp"

#include <sys/wait.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "core/sys/cancel_flag.hpp"
#include "git/git_errors.hpp"

namespace korvel::git {
namespace {

// The reader's failure, when it had one.
std::optional<AgentError> readerFailure(StreamDelivery& delivery, std::string_view internalFailure) {
  if (!delivery) return internalError(internalFailure);
  if (!*delivery) return std::move(delivery->error());
  return std::nullopt;
}

}  // namespace

Outcome decideRunOutcome(RunObservation observed) {
  if (auto failure = readerFailure(observed.stdoutDelivery, "Output reader failed")) return fail(std::move(*failure));
  if (auto failure = readerFailure(observed.stderrDelivery, "Error reader failed")) return fail(std::move(*failure));
  // Overflow wins over a cancel: the host learns that the output was lost.
  if (observed.overflow) return fail(outputTooLarge());
  if (observed.killed) return fail(aborted());

  const int exitCode = WIFEXITED(observed.status) ? WEXITSTATUS(observed.status) : 1;
  Reply value = Reply::object();
  value.set("exitCode", Reply::unsignedInteger(static_cast<std::uint64_t>(exitCode)))
      .set("stderr", Reply::bytes(std::move(**observed.stderrDelivery)))
      .set("stdout", Reply::bytes(std::move(**observed.stdoutDelivery)));
  return value;
}

}  // namespace korvel::git
