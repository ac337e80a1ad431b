#include "service/reply_step.hpp"

#include <cerrno>
#include <new>


namespace korvel {

void sendError(OutputWriter& output, std::uint64_t id, const AgentError& error) {
  Reply reply = Reply::object();
  reply.set("code", error.code)
      .set("id", Reply::unsignedInteger(id))
      .set("kind", "error")
      .set("message", error.message);
  output.writeLine(std::move(reply));
}

void sendResult(OutputWriter& output, std::uint64_t id, Reply value) {
  Reply reply = Reply::object();
  reply.set("id", Reply::unsignedInteger(id)).set("kind", "result").set("value", std::move(value));
  if (output.writeLine(std::move(reply)) == WriteStatus::tooLarge)
    sendError(output, id, invalidArgument(kReplyTooLarge));
}

void sendProgress(OutputWriter& output, std::uint64_t id, const std::uint8_t* data, std::size_t size) {
  Reply event = Reply::object();
  event.set("id", Reply::unsignedInteger(id))
      .set("kind", "progress")
      .set("value", Reply::bytes(ByteBuffer(data, data + size)));
  output.writeLine(std::move(event));
}

void sendChange(OutputWriter& output, std::uint64_t id, const std::vector<std::string>& changes, bool overflow) {
  Reply paths = Reply::array();
  for (const auto& path : changes) paths.push(Reply(path));
  Reply event = Reply::object();
  event.set("changes", std::move(paths))
      .set("id", Reply::unsignedInteger(id))
      .set("kind", "change")
      .set("overflow", overflow);
  output.writeLine(std::move(event));
}

void finishRequest(RequestContext& ctx, Outcome outcome) {
  // A reply that cannot be built for want of memory (a short line is
  // serialized whole before it is written, and never half written) becomes
  // the error for that, which needs far less. Without memory even for that,
  // the request goes unanswered rather than the agent ending.
  try {
    if (outcome)
      sendResult(ctx.services.output(), ctx.id, std::move(*outcome));
    else
      sendError(ctx.services.output(), ctx.id, outcome.error());
  } catch (const std::bad_alloc&) {
    outcome = Outcome();  // gives its memory back first
    try {
      sendError(ctx.services.output(), ctx.id, fromSystemError(ENOMEM));
    } catch (const std::bad_alloc&) {
    }
  }
  ctx.activeRequests->unregister(ctx.id);
}

}  // namespace korvel
