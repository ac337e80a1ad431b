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

// The record the next request is parsed into: the one kept from the last
// line that started no worker, or a fresh one. Throws std::bad_alloc.
RequestRecord& nextRecord(LoopState& state) {
  if (!state.next) state.next = std::make_unique<RequestRecord>();
  return *state.next;
}

// Registers id and starts its worker on the next record, which answers the
// request or, when noMemory, answers EIO "Cannot allocate memory" without
// reading it. False when it is refused: 128 in flight, or the id is. Throws
// std::bad_alloc with nothing registered or started.
bool startRequest(LoopState& state, std::uint64_t id, Request request, bool noMemory) {
  RequestRecord& record = nextRecord(state);
  ActiveRequests& active = *state.services.activeRequests();
  if (!active.tryRegister(id, &record.cancelFlag())) return false;
  try {
    state.workers.reap();
    record.prepare(RequestContext{.request = std::move(request),
                                  .services = state.services,
                                  .fileHandles = state.services.fileHandles(),
                                  .sequence = state.services.sequence(),
                                  .cancelFlag = &record.cancelFlag(),
                                  .activeRequests = state.services.activeRequests(),
                                  .id = id},
                   noMemory);
    state.workers.start(std::unique_ptr<WorkerList::Record>(std::move(state.next)));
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
    // Nothing lives in the record's arena between lines.
    RequestRecord& record = nextRecord(state);
    record.arena().clear();
    message = parser.parse(line, record.arena().storage());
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
