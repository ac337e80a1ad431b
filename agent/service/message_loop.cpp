#include "service/message_loop.hpp"

#include "core/wire/line_reader.hpp"
#include "core/wire/request_parser.hpp"
#include "platform/platform.hpp"
#include "service/drain.hpp"
#include "service/line_acceptance.hpp"
#include "service/worker_list.hpp"

namespace korvel {

void runMessageLoop(AgentServices& services, int inputFd, int stopFd, AbandonOutput abandon) {
  WorkerList workers;
  {
    LineReader reader(inputFd, platform::waitUntilReady,
                      {.fd = stopFd, .wait = stopFd >= 0 ? platform::waitForInput : nullptr});
    RequestParser parser;
    LoopState state{services, workers};
    std::string_view line;
    // Nothing here waits, for memory or anything else: a request line is
    // the host's to bound, and only workers wait for the budget. What the
    // system has no memory for is dropped, never fatal.
    for (;;) {
      const auto status = reader.next(line);
      bool goOn = false;
      if (status == LineReader::Status::line)
        goOn = acceptLine(state, parser, reader, line);
      else if (status == LineReader::Status::dropped)
        goOn = acceptDroppedLine(state, reader.dropped());
      if (!goOn) break;
    }
  }  // the line buffer goes first
  services.activeRequests()->cancelAll();  // git runs end on their cancel flag
  drainWorkers(services, workers, stopFd, abandon);
}

}  // namespace korvel
