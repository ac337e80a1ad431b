#include "service/line_acceptance.hpp"

#include <cerrno>
#include <new>
#include <optional>

#include "core/wire/arguments.hpp"
#include "service/reply_step.hpp"
#include "service/request_context.hpp"
#include "service/routing.hpp"

namespace korvel {
namespace {

std::optional<std::uint64_t> requestId(const Request& message) {
  auto id = unsignedMember(message, "id");
  if (!id || *id < 1 || *id > kMaxRequestId) return std::nullopt;
  return id;
}

bool isString(const boost::json::value* v, std::string_view text) {
  return v != nullptr && v->is_string() && v->get_string() == text;
}

// Registers id and starts its worker, which answers the request or, when
// noMemory, answers EIO "Cannot allocate memory" without reading it. False
// when it is refused: 128 in flight, or the id is. Throws std::bad_alloc
// with nothing registered or started.
bool startRequest(LoopState& state, std::uint64_t id, Request request, bool noMemory) {
  auto flag = std::make_shared<CancelFlag>();
  ActiveRequests& active = *state.services.activeRequests();
  if (!active.tryRegister(id, flag)) return false;
  try {
    state.workers.reap();
    state.workers.start([ctx = RequestContext{.request = std::move(request),
                                              .services = state.services,
                                              .fileHandles = state.services.fileHandles(),
                                              .sequence = state.services.sequence(),
                                              .cancelFlag = std::move(flag),
                                              .activeRequests = state.services.activeRequests(),
                                              .id = id},
                         noMemory]() mutable {
      try {
        Outcome outcome = noMemory ? Outcome(fail(fromSystemError(ENOMEM))) : dispatchRequest(ctx);
        finishRequest(ctx, std::move(outcome));
      } catch (const std::bad_alloc&) {
        // Not even the error could be made: as in finishRequest, the
        // request goes unanswered rather than the agent ending.
        ctx.activeRequests->unregister(ctx.id);
      }
    });
  } catch (const std::bad_alloc&) {
    active.unregister(id);
    throw;
  }
  return true;
}

HeaderScan scanOf(std::string_view line) {
  HeaderScan scan;
  scan.feed(line);
  return scan;
}

}  // namespace

bool acceptDroppedLine(LoopState& state, const HeaderScan& scan) {
  const auto id = scan.id();
  if (!id) return false;
  switch (scan.kind()) {
    case HeaderScan::Kind::cancel:
      state.services.activeRequests()->cancel(*id);
      return true;
    case HeaderScan::Kind::request:
      try {
        return startRequest(state, *id, Request(), true);
      } catch (const std::bad_alloc&) {
        return false;
      }
    case HeaderScan::Kind::unknown:
      break;
  }
  return false;
}

bool acceptLine(LoopState& state, RequestParser& parser, LineReader& reader, std::string_view line) {
  std::optional<boost::json::value> message;
  try {
    message = parser.parse(line);
  } catch (const std::bad_alloc&) {
    const HeaderScan scan = scanOf(line);
    reader.shrink();
    return acceptDroppedLine(state, scan);
  }
  if (!message || !message->is_object()) return false;
  auto& object = message->get_object();
  auto id = requestId(object);
  if (!id) return false;
  const auto* kind = findMember(object, "kind");
  if (isString(kind, "cancel")) {
    state.services.activeRequests()->cancel(*id);
    return true;
  }
  if (!isString(kind, "request")) return false;
  try {
    return startRequest(state, *id, std::move(object), false);
  } catch (const std::bad_alloc&) {
    // The parsed request goes first; the answer needs far less.
    message.reset();
    return acceptDroppedLine(state, scanOf(line));
  }
}

}  // namespace korvel
