#include "service/reply_step.hpp"

#include "service/standard_output.hpp"

namespace korvel {

void sendError(std::uint64_t id, const AgentError& error) {
  Reply reply = Reply::object();
  reply.set("code", error.code)
      .set("id", Reply::unsignedInteger(id))
      .set("kind", "error")
      .set("message", error.message);
  standardOutput().writeLine(std::move(reply));
}

void sendResult(std::uint64_t id, Reply value) {
  Reply reply = Reply::object();
  reply.set("id", Reply::unsignedInteger(id)).set("kind", "result").set("value", std::move(value));
  if (standardOutput().writeLine(std::move(reply)) == WriteStatus::tooLarge)
    sendError(id, invalidArgument(kReplyTooLarge));
}

void sendProgress(std::uint64_t id, const std::uint8_t* data, std::size_t size) {
  Reply event = Reply::object();
  event.set("id", Reply::unsignedInteger(id))
      .set("kind", "progress")
      .set("value", Reply::bytes(ByteBuffer(data, data + size)));
  standardOutput().writeLine(std::move(event));
}

void finishRequest(RequestContext& ctx, Outcome outcome) {
  if (outcome)
    sendResult(ctx.id, std::move(*outcome));
  else
    sendError(ctx.id, outcome.error());
  ctx.activeRequests->unregister(ctx.id);
}

}  // namespace korvel
