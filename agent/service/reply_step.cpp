#include "service/reply_step.hpp"

#include "core/output_writer.hpp"

namespace korvel {

void sendError(std::uint64_t id, const AgentError& error) {
  Reply reply = Reply::object();
  reply.set("code", error.code)
      .set("id", Reply::unsignedInteger(id))
      .set("kind", "error")
      .set("message", error.message);
  OutputWriter::instance().writeLine(std::move(reply));
}

void sendResult(std::uint64_t id, Reply value) {
  Reply reply = Reply::object();
  reply.set("id", Reply::unsignedInteger(id)).set("kind", "result").set("value", std::move(value));
  if (OutputWriter::instance().writeLine(std::move(reply)) == WriteStatus::tooLarge)
    sendError(id, invalidArgument(kReplyTooLarge));
}

void finishRequest(RequestContext& ctx, Outcome outcome) {
  if (outcome)
    sendResult(ctx.id, std::move(*outcome));
  else
    sendError(ctx.id, outcome.error());
  ctx.activeRequests->unregister(ctx.id);
}

}  // namespace korvel
