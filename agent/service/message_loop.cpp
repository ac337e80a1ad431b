#include "service/message_loop.hpp"

#include <memory>
#include <optional>

#include "core/wire/line_reader.hpp"
#include "core/wire/request_parser.hpp"
#include "platform/platform.hpp"
#include "service/drain.hpp"
#include "service/reply_step.hpp"
#include "service/request_context.hpp"
#include "service/routing.hpp"
#include "service/worker_list.hpp"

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

}  // namespace

void runMessageLoop(int inputFd, int stopFd, AbandonOutput abandon) {
  auto activeRequests = std::make_shared<ActiveRequests>();
  auto fileHandles = std::make_shared<FileHandleTable>();
  auto sequence = std::make_shared<SequenceCounter>();
  WorkerList workers;
  {
    LineReader reader(inputFd, platform::waitUntilReady,
                      {.fd = stopFd, .wait = stopFd >= 0 ? platform::waitForInput : nullptr});
    RequestParser parser;
    std::string_view line;
    while (reader.next(line) == LineReader::Status::line) {
      // Nothing here waits, for memory or anything else: a request line is
      // the host's to bound, and only workers wait for the budget.
      auto message = parser.parse(line);
      if (!message || !message->is_object()) break;
      auto& object = message->get_object();
      auto id = requestId(object);
      if (!id) break;
      const auto* kind = findMember(object, "kind");
      if (isString(kind, "cancel")) {
        activeRequests->cancel(*id);
        continue;
      }
      auto flag = std::make_shared<CancelFlag>();
      if (!isString(kind, "request") || !activeRequests->tryRegister(*id, flag)) break;
      workers.reap();
      workers.start([ctx = RequestContext{.request = std::move(object),
                                          .fileHandles = fileHandles,
                                          .sequence = sequence,
                                          .cancelFlag = std::move(flag),
                                          .activeRequests = activeRequests,
                                          .id = *id}]() mutable {
        Outcome outcome = dispatchRequest(ctx);
        finishRequest(ctx, std::move(outcome));
      });
    }
  }  // the line buffer goes first
  activeRequests->cancelAll();  // git runs end on their cancel flag
  drainWorkers(workers, stopFd, abandon);
}

}  // namespace korvel
