#pragma once
// SIGTERM, SIGHUP and SIGINT end the agent as the end of its input does:
// the message loop stops reading, every request is cancelled (which kills
// each git run's process group), every worker answers and is joined, and
// then the agent ends by that same signal, so its parent sees how it ended.
//
// No handler runs: the three are blocked in every thread and taken by one
// thread of their own with sigwait, which wakes the message loop through a
// pipe. git starts with an empty signal mask and default dispositions, so
// none of this reaches it. A signal the agent was started with ignored stays
// ignored.
//
// The end after a signal is bounded: waits on FIFOs are cut at once, and a
// host that stopped reading holds the agent no more than
// kStoppedOutputPatience (service/drain.hpp). A second signal ends the agent
// at once, by that second signal, once every git group has been killed.
namespace korvel::stopSignals {

// Blocks the signals in the calling thread and starts the thread that takes
// them. Called once at start-up, before any other thread exists, so that
// every later thread inherits the block.
void prepareProcess();

// Turns readable once one of the signals has arrived; -1 before
// prepareProcess or where the pipe could not be made.
int notice();

// The first of the signals that arrived, or 0.
int received();

// Restores the signal's default disposition, lets it in and raises it.
[[noreturn]] void endBy(int signal);

// Kills every git run's process group, then endBy(signal), whatever the
// requests in flight are doing.
[[noreturn]] void endNow(int signal);

}  // namespace korvel::stopSignals
