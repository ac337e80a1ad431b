#include "service/line_acceptance.hpp"

#include <cerrno>
#include <new>
#include <optional>
#include <span>
#include <string_view>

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

// A request's "data" text that the parse left in its line.
struct DataInLine {
  LineReader* reader = nullptr;
  std::string_view text;
};

// Where the request's "data" is to be read: its line's block goes to the
// record, or, where the reader cannot let the block go, the text is copied
// into the member after all. Throws std::bad_alloc with the line still the
// reader's.
std::span<char> placeData(RequestRecord& record, Request& request, const DataInLine& data) {
  if (data.text.empty()) return {};
  if (auto block = data.reader->takeLine()) {
    record.keepLine(std::move(*block));
    return std::span<char>(const_cast<char*>(data.text.data()), data.text.size());
  }
  if (auto it = request.find("data"); it != request.end() && it->value().is_string())
    it->value().get_string().assign(data.text);
  return {};
}

// Registers id and starts its worker on the next record, which answers the
// request or, when noMemory, answers EIO "Cannot allocate memory" without
// reading it. False when it is refused: 128 in flight, or the id is. Throws
// std::bad_alloc with nothing registered or started, and the line still the
// reader's.
bool startRequest(LoopState& state, std::uint64_t id, Request request, bool noMemory, const DataInLine& data = {}) {
  RequestRecord& record = nextRecord(state);
  ActiveRequests& active = *state.services.activeRequests();
  if (!active.tryRegister(id, &record.cancelFlag())) return false;
  try {
    state.workers.reap();
    // Nothing may fail once the line's block is the record's.
    state.workers.reserve();
    const std::span<char> dataInLine = placeData(record, request, data);
    record.prepare(RequestContext{.request = std::move(request),
                                  .services = state.services,
                                  .fileHandles = state.services.fileHandles(),
                                  .sequence = state.services.sequence(),
                                  .cancelFlag = &record.cancelFlag(),
                                  .activeRequests = state.services.activeRequests(),
                                  .id = id,
                                  .dataInLine = dataInLine},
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
  DataInLine data{&reader, {}};
  try {
    // Nothing lives in the record's arena between lines.
    RequestRecord& record = nextRecord(state);
    record.arena().clear();
    message = parser.parse(line, record.arena().storage(), data.text);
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
    return startRequest(state, *id, std::move(object), false, data);
  } catch (const std::bad_alloc&) {
    // The parsed request goes first; the answer needs far less.
    message.reset();
    return acceptDroppedLine(state, scanOf(line));
  }
}

}  // namespace korvel
