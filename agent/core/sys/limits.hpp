#pragma once
// The bounds the agent keeps across its layers: the sizes and counts the
// protocol sets, and the time bounds; a git run's own bounds are in
// git/git_limits.hpp, readdir's in fs/read_directory.hpp, a watch's in
// fs/watch.hpp. The texts of the errors that report
// them stay beside the checks.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvel {

// The longest line, each way: its JSON text and its line feed together.
inline constexpr std::size_t kMaxLineBytes = 100663296;  // 96 MiB
// How deeply arrays and objects of a request may nest.
inline constexpr std::size_t kMaxNesting = 127;
// The largest request id; ids start at 1.
inline constexpr std::uint64_t kMaxRequestId = 9007199254740991;  // 2^53 - 1
// Requests in flight at once, and file handles open at once.
inline constexpr std::size_t kMaxRequestsInFlight = 128;
inline constexpr std::size_t kMaxOpenHandles = 128;

// File content read or written in one request: this length is accepted, one
// byte more is refused.
inline constexpr std::size_t kContentLimit = std::size_t{64} << 20;

// ---- time ----

// While the agent stops, how often a thread still inside a call that may
// wait without end is woken to give up (core/sys/blocking_call.hpp).
inline constexpr std::chrono::milliseconds kWakeInterval{10};
// Once the message loop has ended, how long such calls may still wait for
// their FIFO, pipe or device before they are cut short; a stop signal cuts
// them at once.
inline constexpr std::chrono::seconds kEndOfLoopGrace{5};
// After a stop signal, how long the agent waits for a standard output that
// takes nothing of the line being written before it ends without the
// replies still unwritten.
inline constexpr std::chrono::seconds kStoppedOutputPatience{2};
// How long the buffer cache keeps a freed large block for reuse after its
// last use (core/memory/buffer_cache.hpp).
inline constexpr std::chrono::seconds kBufferKeepTime{2};
// How long a reservation of the large-buffer budget that is first in line
// waits while nothing is given back before it goes over the capacity; and
// how long once the agent stops (core/memory/memory_budget.hpp).
inline constexpr std::chrono::seconds kBudgetPatience{2};
inline constexpr std::chrono::milliseconds kBudgetStopPatience{100};
// At the end of the run, the pause between two looks at a worker whose body
// has ended but whose thread has not yet gone.
inline constexpr std::chrono::microseconds kWorkerExitPause{200};

}  // namespace korvel
