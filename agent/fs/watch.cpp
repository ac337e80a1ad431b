#include "fs/watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/sys/unique_fd.hpp"
#include "core/wire/utf8.hpp"
#include "fs/exclude_list.hpp"
#include "platform/platform.hpp"
#include "platform/watch_source.hpp"

namespace korvel::fs {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotUtf8 = "Filename is not UTF-8";

class Receiver final : public platform::WatchReceiver {
 public:
  Receiver(ChangeBatch& batch, const ExcludeList& exclude) : batch_(batch), exclude_(exclude) {}

  void changed(std::string_view relative) override {
    if (exclude_.matches(relative)) return;
    if (!isValidUtf8(relative)) {
      badName_ = true;
      return;
    }
    batch_.add(relative);
  }
  void overflowed() override { batch_.overflow(); }
  bool excluded(std::string_view relative) const override { return exclude_.matches(relative); }

  bool badName() const noexcept { return badName_; }

 private:
  ChangeBatch& batch_;
  const ExcludeList& exclude_;
  bool badName_ = false;
};

// Turns readable once the request's flag is set, so that the watch sleeps
// in the system's wait with nothing to poll and still ends at once on a
// cancel or at the end of the loop.
class CancelWake final : public CancelFlag::Listener {
 public:
  int open() {
    if (int error = platform::openPipe(read_, write_); error != 0) return error;
    if (::fcntl(write_.get(), F_SETFL, O_NONBLOCK) != 0) return errno;
    return 0;
  }
  int fd() const noexcept { return read_.get(); }
  // A full pipe is readable already; the byte is only a signal.
  void cancelled() noexcept override {
    char byte = 1;
    [[maybe_unused]] ssize_t ignored = ::write(write_.get(), &byte, 1);
  }

 private:
  UniqueFd read_;
  UniqueFd write_;
};

class Listening {
 public:
  Listening(CancelFlag& flag, CancelFlag::Listener& listener) : flag_(flag) { flag_.listen(&listener); }
  ~Listening() { flag_.stopListening(); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  CancelFlag& flag_;
};

AgentError startError(int errnum) {
  AgentError error = fromSystemError(errnum);
  if (const char* note = platform::watchLimitNote(errnum)) error.message.append(": ").append(note);
  return error;
}

}  // namespace

Outcome watch(const Request& request, const std::string& path, CancelFlag& cancel, const WatchSink& sink,
              WatchLimits limits) {
  const bool recursive = readFlagArgument(request, "recursive");
  auto exclude = ExcludeList::read(request);
  if (!exclude) return fail(std::move(exclude.error()));

  CancelWake wake;
  if (int error = wake.open(); error != 0) return fail(fromSystemError(error));
  ChangeBatch batch(limits.maxPaths);
  Receiver receiver(batch, *exclude);
  auto source = platform::startWatch(path, recursive, receiver);
  if (!source) return fail(startError(source.error()));
  Listening listening(cancel, wake);

  // An event goes out as soon as there is one to send and the window since
  // the last one has passed: the first change after a quiet time is sent at
  // once, and a burst is gathered into one event per window.
  Clock::time_point lastSent = Clock::now() - limits.window;
  auto send = [&] {
    sink(batch.take());
    lastSent = Clock::now();
  };
  auto sendLast = [&] {
    if (batch.empty()) return;
    std::this_thread::sleep_until(lastSent + limits.window);
    send();
  };
  // The first event, sent once the watch is in place, tells the host that
  // every change from then on is reported, so it reads the tree after it. It
  // carries no path, or an overflow when a directory could not be watched.
  send();
  for (;;) {
    if (cancel.isSet()) {
      sendLast();
      return fail(aborted());
    }
    int timeoutMs = -1;
    if (!batch.empty()) {
      const auto due = lastSent + limits.window;
      const auto now = Clock::now();
      if (now >= due) {
        send();
        continue;
      }
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    }
    int error = (*source)->wait(wake.fd(), timeoutMs, receiver);
    if (receiver.badName()) {
      sendLast();
      return fail(invalidArgument(kNotUtf8));
    }
    if (error != 0) {
      sendLast();
      return fail(fromSystemError(error));
    }
  }
}

}  // namespace korvel::fs
