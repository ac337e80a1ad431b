#pragma once
// What the message loop does with one line: a "cancel" sets a flag, a
// "request" is registered and handed to a worker, anything else ends the
// loop. A line or a parse that the system has no memory for never ends the
// agent: the line is dropped, and the scan of its bytes decides.
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/wire/header_scan.hpp"
#include "core/wire/line_reader.hpp"
#include "core/wire/request_parser.hpp"
#include "service/agent_services.hpp"
#include "service/worker_list.hpp"

namespace korvel {

// What every request shares, and the workers the loop started.
struct LoopState {
  AgentServices& services;
  WorkerList& workers;
};

// One whole line from reader: false when it ends the loop. A line whose
// parse runs out of memory is dropped, and the room it took in the reader
// goes back.
bool acceptLine(LoopState& state, RequestParser& parser, LineReader& reader, std::string_view line);

// A line that the system had no memory for, read to its end and dropped:
// a request with a readable id that is not in flight, while fewer than 128
// are, is answered EIO "Cannot allocate memory" by a worker of its own (it
// counts in flight until then); a cancel is carried out. False, ending the
// loop, where a line that breaks the protocol would, where the id or kind
// cannot be read, or where there is no memory even to answer.
bool acceptDroppedLine(LoopState& state, const HeaderScan& scan);

}  // namespace korvel
