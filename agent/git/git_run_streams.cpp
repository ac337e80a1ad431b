// The helper threads of a git run and what they wait on. None of them ever
// learns git's pid; the supervisor tells them through the notice pipe that
// git has been collected, after which a stream still open is held only by
// some descendant that left git's process group, and they give it
// kDrainGrace before ending as at end of stream.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <new>

#include "git/git_limits.hpp"
#include "git/git_run.hpp"

namespace korvel::git {

enum class Wait { ready, gaveUp };

// Waits until a helper's own pipe is ready. While git runs that may take any
// time; once git has been collected, the pipe gets kDrainGrace to reach its
// end, counted from the moment this helper first saw the notice.
class GitRun::DrainWait {
 public:
  explicit DrainWait(const NoticePipe& collected) : collected_(collected) {}

  Result<Wait> until(int fd, short events) {
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{collected_.fd(), POLLIN, 0}};
      int timeout = -1;
      nfds_t count = 2;
      if (draining()) {
        count = 1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
      }
      int r = ::poll(fds.data(), count, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(fromSystemError(errno));
      }
      if (!draining() && fds[1].revents != 0) deadline_ = Clock::now() + kDrainGrace;
      // Checked before the pipe itself, so that a descendant that keeps
      // writing cannot hold the run open either.
      if (draining() && Clock::now() >= deadline_) return Wait::gaveUp;
      if (fds[0].revents != 0) return Wait::ready;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool draining() const { return deadline_ != Clock::time_point::max(); }

  const NoticePipe& collected_;
  Clock::time_point deadline_ = Clock::time_point::max();  // max: git still runs
};

int GitRun::NoticePipe::open() { return platform::openPipe(read_, write_); }

void GitRun::NoticePipe::notify() {
  notified_ = true;
  if (!write_) return;
  // One byte in an empty pipe never blocks; it stays unread, so the read
  // end reports readable to every helper from now on.
  static constexpr char kByte = 0;
  while (::write(write_.get(), &kByte, 1) < 0 && errno == EINTR) {
  }
}

void GitRun::readStdout() { readStream(std::move(stdoutRead_), false, stdout_); }

void GitRun::readStderr() { readStream(std::move(stderrRead_), progressWanted_, stderr_); }

void GitRun::readStream(UniqueFd pipe, bool withProgress, StreamDelivery& delivered) {
  // pipe is empty when the stream goes to a file and is not captured.
  if (!pipe) {
    delivered = ByteBuffer{};
    return;
  }
  try {
    ByteBuffer captured;
    std::array<std::uint8_t, kReadChunk> chunk;
    DrainWait wait(gitCollected_);
    for (;;) {
      auto ready = wait.until(pipe.get(), POLLIN);
      if (!ready) {
        pipe.reset();
        delivered = fail(std::move(ready.error()));
        return;
      }
      if (*ready == Wait::gaveUp) break;
      ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        int error = errno;
        pipe.reset();
        delivered = fail(fromSystemError(error));
        return;
      }
      if (n == 0) break;
      auto size = static_cast<std::uint64_t>(n);
      // captured only grows, so once one chunk has crossed the limit every
      // later chunk of either stream is discarded too. Reading goes on so
      // that git never blocks on a full pipe before the supervisor kills it.
      if (captured_.fetch_add(size) + size > outputLimit_) {
        overflow_.exchange(true);
        continue;
      }
      captured.insert(captured.end(), chunk.begin(), chunk.begin() + n);
      if (withProgress && progress_) progress_(chunk.data(), static_cast<std::size_t>(n));
    }
    pipe.reset();
    delivered = std::move(captured);
  } catch (const std::bad_alloc&) {
    // Delivers nothing: the supervisor answers that the reader failed.
  }
}

void GitRun::feedStdin() {
  UniqueFd pipe = std::move(stdinWrite_);
  if (stdinBytes_.empty()) return;  // closing the pipe is all there is to do
  // Non-blocking on our end only (the two ends of a pipe do not share their
  // status flags), so that a reader of the pipe that outlives git without
  // reading cannot hold this thread in write for ever.
  (void)platform::setNonBlocking(pipe.get());
  DrainWait wait(gitCollected_);
  std::size_t written = 0;
  while (written < stdinBytes_.size()) {
    ssize_t n = ::write(pipe.get(), stdinBytes_.data() + written, stdinBytes_.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto ready = wait.until(pipe.get(), POLLOUT);
      if (!ready || *ready == Wait::gaveUp) break;
    } else {
      break;  // git closed its input (EPIPE) or the write accepted nothing
    }
  }
  // Whatever ended the writing, closing tells git that its input is over.
}

}  // namespace korvel::git
