#pragma once
// The end of the message loop: every request still running is answered
// before the agent exits, in bounded time.
//
// - Requests run to their end. Calls that may wait without end (an open,
//   read or write of a FIFO, pipe or device, core/sys/blocking_call.hpp)
//   get kEndOfLoopGrace from the end of the loop to complete; those still
//   waiting then are cut short and answer EIO "Interrupted system call".
//   Calls on regular files are never cut.
// - A stop (stopFd turns readable, during the loop or now) cuts those waits
//   at once. From then on a standard output that takes nothing of the line
//   being written for kStoppedOutputPatience cannot take the replies still
//   to come: abandon is called then, and must not return.
namespace korvel {

class AgentServices;
class WorkerList;

using AbandonOutput = void (*)();

// Waits until every worker has finished and joins them, cutting waits and
// giving up on the output as above; stopFd -1 never stops, abandon nullptr
// is never called.
// services are those the requests were served with.
void drainWorkers(AgentServices& services, WorkerList& workers, int stopFd, AbandonOutput abandon);

}  // namespace korvel
