#pragma once
// The main thread's loop: one JSON message per input line. "cancel" sets a
// flag; "request" is registered and handed to a worker. Any line that breaks
// the protocol ends the loop as end of input does; then every request is
// cancelled and every worker answers and is joined (service/drain.hpp).
#include "service/agent_services.hpp"
#include "service/drain.hpp"

namespace korvel {

// stopFd, when not -1, ends the loop like the end of input once it turns
// readable, without waiting for another line, and shortens the drain as
// service/drain.hpp says; abandon is its way out when standard output
// takes nothing.
// Every request is served with services.
void runMessageLoop(AgentServices& services, int inputFd, int stopFd = -1, AbandonOutput abandon = nullptr);

}  // namespace korvel
