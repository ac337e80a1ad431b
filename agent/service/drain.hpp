#pragma once
// The end of the message loop: every request still running is answered
// before the agent exits, in bounded time.
//
// - Requests run to their end. Calls that may wait without end (an open,
//   read or write of a FIFO, pipe or device, core/run/blocking_call.hpp)
//   get kEndOfLoopGrace from the end of the loop to complete; those still
//   waiting then are cut short and answer EIO "Interrupted system call".
//   Calls on regular files are never cut.
// - A stop (stopFd turns readable, during the loop or now) cuts those waits
//   at once.
namespace korvel {

class WorkerList;

// Waits until every worker has finished and joins them, cutting waits as
// above; stopFd -1 never stops.
void drainWorkers(WorkerList& workers, int stopFd);

}  // namespace korvel
