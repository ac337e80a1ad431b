#pragma once
// The "watch" method: a request that stays in flight, sending "change"
// events of its own, until it is cancelled (or the loop ends, which cancels
// it too) or the watched directory goes away.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "core/wire/arguments.hpp"
#include "core/sys/cancel_flag.hpp"
#include "core/sys/limits.hpp"
#include "core/wire/reply.hpp"
#include "fs/change_batch.hpp"

namespace korvel::fs {

// The most paths one "change" event carries; more changed paths between two
// events make it an overflow instead.
inline constexpr std::size_t kMaxWatchPaths = 1000;
// The least time between two "change" events of one watch.
inline constexpr std::chrono::milliseconds kWatchWindow{50};

struct WatchLimits {
  std::size_t maxPaths = kMaxWatchPaths;  // per event; more make an overflow
  std::chrono::milliseconds window = kWatchWindow;  // between two events
};

// Called on the request's worker for each event, which it writes at once.
using WatchSink = std::function<void(const WatchEvent&)>;

// Reads "recursive" and "exclude", watches path, sends a first event once
// the watch is in place and then an event for what changed, through sink,
// until cancel is set (the "aborted" error) or path is removed or
// moved away (ENOENT). Each ends after the last event is sent, including
// what was gathered before the end. A changed name that is not UTF-8 ends
// the watch, as it fails a "readdir": "Filename is not UTF-8".
Outcome watch(const Request& request, const std::string& path, CancelFlag& cancel, const WatchSink& sink,
              WatchLimits limits = {});

}  // namespace korvel::fs
