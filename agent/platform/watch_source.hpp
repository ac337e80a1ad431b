#pragma once
// The system's side of a directory watch: which changes the system reports
// and how (inotify on Linux, FSEvents on macOS), one file per system
// (watch_linux.cpp, watch_darwin.cpp). What is reported to the host, when
// and in what batches is decided above, in fs/watch.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace korvel::platform {

// Takes what a WatchSource sees, on the thread that calls wait().
class WatchReceiver {
 public:
  // Something at relative (a path below the watched directory, its bytes as
  // the system gave them, possibly not UTF-8) was created, modified,
  // removed or renamed. The same path may come many times.
  virtual void changed(std::string_view relative) = 0;
  // Changes may have been lost: the system's queue overflowed, or a new
  // directory could not be watched.
  virtual void overflowed() = 0;
  // Whether changes at relative are of no interest: a directory there is
  // not watched at all, nor anything below it.
  virtual bool excluded(std::string_view relative) const = 0;

 protected:
  ~WatchReceiver() = default;
};

class WatchSource {
 public:
  virtual ~WatchSource() = default;

  // Waits until the system reports changes, wakeFd turns readable or
  // timeoutMs passes (negative: no timeout), and hands what it was told to
  // receiver. Never wakes by itself while nothing happens. Returns 0;
  // ENOENT once the watched directory was removed or moved away (nothing
  // more can come); another errno value when waiting failed.
  virtual int wait(int wakeFd, int timeoutMs, WatchReceiver& receiver) = 0;
};

// Starts watching the directory root (links in it followed), with every
// directory below it unless recursive is false, skipping those receiver
// excludes. Changes from the moment it returns are reported, and changes
// inside a directory that appears later, even before it was watched. An
// errno value when root cannot be watched: ENOENT, ENOTDIR, EACCES, or the
// system's limit of watches (see watchLimitNote).
tl::expected<std::unique_ptr<WatchSource>, int> startWatch(const std::string& root, bool recursive,
                                                           WatchReceiver& receiver);

// For an errno value of startWatch that means a limit of the system's
// watches was reached: a sentence naming the setting that raises it, or
// nullptr for any other value.
const char* watchLimitNote(int errnum) noexcept;

}  // namespace korvel::platform
