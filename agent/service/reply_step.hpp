#pragma once
// The last step of a request on its worker: exactly one reply line, then the
// request leaves the table of those in flight.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/sys/agent_error.hpp"
#include "core/wire/output_writer.hpp"
#include "core/wire/reply.hpp"
#include "service/request_context.hpp"

namespace korvel {

inline constexpr std::string_view kReplyTooLarge = "Reply exceeds the 96 MiB limit";

// Writes the reply for outcome and unregisters the request. A result whose
// text would pass the line limit is answered with an "EINVAL" error instead,
// so the host never waits for a reply that was dropped.
void finishRequest(RequestContext& ctx, Outcome outcome);

// Each line goes to output, the agent's standard output.
void sendResult(OutputWriter& output, std::uint64_t id, Reply value);
// A "progress" event carrying bytes for request id.
void sendProgress(OutputWriter& output, std::uint64_t id, const std::uint8_t* data, std::size_t size);
void sendError(OutputWriter& output, std::uint64_t id, const AgentError& error);
// A "change" event of a watch, request id.
void sendChange(OutputWriter& output, std::uint64_t id, const std::vector<std::string>& changes, bool overflow);

}  // namespace korvel
