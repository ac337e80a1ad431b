#include "service/message_loop.hpp"

#include <memory>
#include <optional>
#include <thread>

#include "core/blocking_call.hpp"
#include "core/line_reader.hpp"
#include "core/memory_budget.hpp"
#include "core/request_parser.hpp"
#include "platform/platform.hpp"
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

void runMessageLoop(int inputFd, int stopFd) {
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
      // A long line's strings take about its length again once parsed (the
      // "data" of a "writeFile"), held until the request has been answered:
      // reserved before they exist, so when many such requests are in
      // flight the next one waits here for memory instead of adding more.
      MemoryReservation lineMemory;
      if (line.size() >= kUnreservedBytes) lineMemory = largeBufferBudget().reserve(line.size());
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
      workers.start([ctx = RequestContext{.lineMemory = std::move(lineMemory),
                                          .request = std::move(object),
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
  activeRequests->cancelAll();
  // Git runs end on their cancel flag. A handle method or "open" waiting on
  // a FIFO is woken until it gives up and answers EIO "Interrupted system
  // call"; everything else runs to its end as before.
  blocking::beginStop();
  while (!workers.allFinished()) {
    blocking::wakeWaitingCalls();
    std::this_thread::sleep_for(blocking::kWakeInterval);
  }
  workers.joinAll();
}

}  // namespace korvel
