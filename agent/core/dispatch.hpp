#pragma once
// The road of one request on its worker: route, run the handler, write
// exactly one reply, unregister.
#include "core/agent_error.hpp"
#include "core/reply.hpp"
#include "core/request_state.hpp"

namespace korvel {

using Outcome = Result<Reply>;

inline constexpr std::string_view kReplyTooLarge = "Reply exceeds the 96 MiB limit";

Outcome dispatchRequest(RequestContext& ctx);

// Writes the reply for outcome and unregisters the request. A result whose
// text would pass the line limit is answered with an "EINVAL" error instead,
// so the host never waits for a reply that was dropped.
void finishRequest(RequestContext& ctx, Outcome outcome);

void sendResult(std::uint64_t id, Reply value);
void sendError(std::uint64_t id, const AgentError& error);

}  // namespace korvel
