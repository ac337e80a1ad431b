#include "service/message_loop.hpp"

#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <thread>

#include "core/memory/memory_budget.hpp"
#include "core/run/blocking_call.hpp"
#include "core/wire/header_scan.hpp"
#include "core/wire/line_reader.hpp"
#include "core/wire/request_parser.hpp"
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

// What every request shares, and the workers the loop started.
struct Served {
  std::shared_ptr<ActiveRequests> activeRequests;
  std::shared_ptr<FileHandleTable> fileHandles;
  std::shared_ptr<SequenceCounter> sequence;
  WorkerList& workers;
};

// Registers id and starts its worker, which answers the request or, when
// noMemory, answers EIO "Cannot allocate memory" without reading it. False
// when it is refused: 128 in flight, or the id is. Throws std::bad_alloc
// with nothing registered or started.
bool startRequest(Served& served, std::uint64_t id, Request request, bool noMemory) {
  auto flag = std::make_shared<CancelFlag>();
  if (!served.activeRequests->tryRegister(id, flag)) return false;
  try {
    served.workers.reap();
    served.workers.start([ctx = RequestContext{.request = std::move(request),
                                               .fileHandles = served.fileHandles,
                                               .sequence = served.sequence,
                                               .cancelFlag = std::move(flag),
                                               .activeRequests = served.activeRequests,
                                               .id = id},
                          noMemory]() mutable {
      Outcome outcome = noMemory ? Outcome(fail(fromSystemError(ENOMEM))) : dispatchRequest(ctx);
      finishRequest(ctx, std::move(outcome));
    });
  } catch (const std::bad_alloc&) {
    served.activeRequests->unregister(id);
    throw;
  }
  return true;
}

// A line that the system had no memory for, read to its end and dropped:
// with a readable id, its request is answered as failed for memory (a
// cancel is carried out); false, ending the loop, where a line that breaks
// the protocol would, where the id or kind cannot be read, or where there
// is no memory even to answer.
bool acceptDropped(Served& served, const HeaderScan& scan) {
  const auto id = scan.id();
  if (!id) return false;
  switch (scan.kind()) {
    case HeaderScan::Kind::cancel:
      served.activeRequests->cancel(*id);
      return true;
    case HeaderScan::Kind::request:
      try {
        return startRequest(served, *id, Request(), true);
      } catch (const std::bad_alloc&) {
        return false;
      }
    case HeaderScan::Kind::unknown:
      break;
  }
  return false;
}

HeaderScan scanOf(std::string_view line) {
  HeaderScan scan;
  scan.feed(line);
  return scan;
}

// One whole line: false when it ends the loop. A line whose parse runs out
// of memory is dropped, and the room it took in the reader goes back.
bool accept(Served& served, RequestParser& parser, LineReader& reader, std::string_view line) {
  std::optional<boost::json::value> message;
  try {
    message = parser.parse(line);
  } catch (const std::bad_alloc&) {
    const HeaderScan scan = scanOf(line);
    reader.shrink();
    return acceptDropped(served, scan);
  }
  if (!message || !message->is_object()) return false;
  auto& object = message->get_object();
  auto id = requestId(object);
  if (!id) return false;
  const auto* kind = findMember(object, "kind");
  if (isString(kind, "cancel")) {
    served.activeRequests->cancel(*id);
    return true;
  }
  if (!isString(kind, "request")) return false;
  try {
    return startRequest(served, *id, std::move(object), false);
  } catch (const std::bad_alloc&) {
    // The parsed request goes first; the answer needs far less.
    message.reset();
    return acceptDropped(served, scanOf(line));
  }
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
    Served served{activeRequests, fileHandles, sequence, workers};
    std::string_view line;
    // Nothing here waits, for memory or anything else: a request line is
    // the host's to bound, and only workers wait for the budget. What the
    // system has no memory for is dropped, never fatal.
    for (;;) {
      const auto status = reader.next(line);
      bool goOn = false;
      if (status == LineReader::Status::line)
        goOn = accept(served, parser, reader, line);
      else if (status == LineReader::Status::dropped)
        goOn = acceptDropped(served, reader.dropped());
      if (!goOn) break;
    }
  }  // the line buffer goes first
  activeRequests->cancelAll();
  // Git runs end on their cancel flag. A handle method, "open", "readFile"
  // or "writeFile" waiting on a FIFO is woken until it gives up and answers EIO
  // "Interrupted system call"; a wait for the budget runs out of patience
  // sooner; everything else runs to its end.
  blocking::beginStop();
  largeBufferBudget().stop();
  while (!workers.allFinished()) {
    blocking::wakeWaitingCalls();
    std::this_thread::sleep_for(kWakeInterval);
  }
  workers.joinAll();
}

}  // namespace korvel
