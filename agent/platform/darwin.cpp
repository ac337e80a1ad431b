// The platform seam on macOS.
#include "platform/platform.hpp"

#include <copyfile.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/clonefile.h>
#include <sys/event.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

namespace korvel::platform {

// ---- file system ----

timespec modificationTime(const struct stat& st) noexcept { return st.st_mtimespec; }

namespace {

// Volumes whose file system has no exclusive rename (msdosfs, NFS) answer
// ENOTSUP.
int renameExcl(int fromDir, const char* from, int toDir, const char* to) noexcept {
  return ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL) == 0 ? 0 : errno;
}

}  // namespace

int renameExclusive(int fromDir, const char* from, int toDir, const char* to) noexcept {
  return renameExclusiveThrough(renameExcl, fromDir, from, toDir, to);
}

int cloneFile(int source, const char* destination) noexcept {
  // fclonefileat carries the source's mode, owner and timestamps itself and
  // creates nothing when it fails.
  return ::fclonefileat(source, AT_FDCWD, destination, 0) == 0 ? 0 : errno;
}

int copyFileContents(int source, int destination, bool withMetadata) noexcept {
  copyfile_state_t state = ::copyfile_state_alloc();
  if (state == nullptr) return ENOMEM;
  int rc = ::fcopyfile(source, destination, state, withMetadata ? COPYFILE_ALL : COPYFILE_DATA);
  int error = rc == 0 ? 0 : (errno != 0 ? errno : EIO);
  ::copyfile_state_free(state);
  return error;
}

namespace {

int drainDriveCache(int fd) noexcept { return ::fcntl(fd, F_FULLFSYNC) == -1 ? errno : 0; }

int plainSync(int fd) noexcept { return ::fsync(fd) == 0 ? 0 : errno; }

}  // namespace

int fullSync(int fd) noexcept {
  // F_FULLFSYNC also drains the drive's cache, which plain fsync does not on
  // macOS; where it is refused, for whatever reason, fsync does what it can.
  return fullSyncThrough(drainDriveCache, plainSync, fd);
}

// ---- processes ----

int openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) noexcept {
  // macOS has no pipe2, so the ends are briefly inheritable; a git started
  // by another thread in that moment still gets none of them, because every
  // spawn uses POSIX_SPAWN_CLOEXEC_DEFAULT (closeOtherDescriptorsOnSpawn).
  int fds[2];
  if (::pipe(fds) != 0) return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    int error = errno;
    readEnd.reset();
    writeEnd.reset();
    return error;
  }
  return 0;
}

int closeOtherDescriptorsOnSpawn(posix_spawn_file_actions_t*, short* flags) noexcept {
  *flags = static_cast<short>(*flags | POSIX_SPAWN_CLOEXEC_DEFAULT);
  return 0;
}

ChildExitWaiter::ChildExitWaiter(pid_t pid) {
  // A kqueue is never inherited by children, so it needs no close-on-exec.
  UniqueFd queue(::kqueue());
  if (!queue) return;
  struct kevent change;
  EV_SET(&change, static_cast<uintptr_t>(pid), EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) {
    // ESRCH: the child has already exited and waits to be collected.
    exited_ = errno == ESRCH;
    return;
  }
  watch_ = std::move(queue);
}

void ChildExitWaiter::waitForExit(std::chrono::milliseconds timeout) {
  if (exited_) return;
  if (!watch_) return std::this_thread::sleep_for(timeout);
  timespec limit{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000) * 1000000L};
  struct kevent event;
  // Once NOTE_EXIT has fired the one-shot event is gone; a later call would
  // wait for the whole timeout, so remember it.
  if (::kevent(watch_.get(), nullptr, 0, &event, 1, &limit) > 0) exited_ = true;
}

// ---- threads ----

// macOS has no test for a thread that has ended short of joining it.
bool joinIfEnded(pthread_t thread) noexcept { return pthread_join(thread, nullptr) == 0; }

long currentThreadId() noexcept { return 0; }

// Nor can a detached thread's end be asked after: workers stay joinable.
bool detachWatched(pthread_t) noexcept { return false; }

bool threadHasLeft(long) noexcept { return false; }

// ---- process limits ----

void raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // setrlimit refuses a soft limit on open files above OPEN_MAX with EINVAL,
  // an unlimited one included.
  rlim_t target = limit.rlim_max < static_cast<rlim_t>(OPEN_MAX) ? limit.rlim_max : static_cast<rlim_t>(OPEN_MAX);
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- standard streams ----

int waitUntilReady(int fd, bool forWriting) noexcept {
  pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0 && (p.revents & POLLNVAL) == 0) return 0;
    if (r > 0) break;
    if (errno != EINTR) return errno;
  }
  // poll answers POLLNVAL for character devices such as a terminal, which
  // select does serve.
  if (fd >= FD_SETSIZE) return EBADF;
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    int r = ::select(fd + 1, forWriting ? nullptr : &set, forWriting ? &set : nullptr, nullptr, nullptr);
    if (r > 0) return 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

int waitForInput(int fd, int stopFd) noexcept {
  // select, which serves a terminal as input too, where poll answers
  // POLLNVAL; both descriptors are among the first few of the process.
  if (fd >= FD_SETSIZE || stopFd >= FD_SETSIZE) return EBADF;
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    FD_SET(stopFd, &set);
    int r = ::select((fd > stopFd ? fd : stopFd) + 1, &set, nullptr, nullptr, nullptr);
    if (r > 0) return FD_ISSET(stopFd, &set) ? ECANCELED : 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

// macOS has no call to size a pipe: its pipes grow their buffer by
// themselves (to 64 KiB) while a writer keeps them full, so there is
// nothing to do.
void enlargePipeBuffer(int, std::size_t) noexcept {}

// No call hands a pipe pages by reference: every line is copied.
PageSplice pageSpliceFor(int) noexcept { return nullptr; }

std::optional<std::string> perUserTemporaryDirectory() {
  std::vector<char> buffer(64);
  for (;;) {
    std::size_t needed = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer.data(), buffer.size());
    if (needed == 0) return std::nullopt;
    if (needed <= buffer.size()) return std::string(buffer.data(), needed - 1);
    buffer.resize(needed);
  }
}

// The system allocator serves large blocks from regions it keeps mapped for
// a while after they are freed, so a second large buffer costs no faults.
void* mapLargeBlock(std::size_t bytes) noexcept { return std::malloc(bytes); }

void unmapLargeBlock(void* block, std::size_t) noexcept { std::free(block); }

void* resizeLargeBlock(void* block, std::size_t, std::size_t newBytes) noexcept { return std::realloc(block, newBytes); }

// The allocator's blocks are not ours to remap page by page.
PageDrop largeBlockPageDrop() noexcept { return nullptr; }

// Its zones keep no address space per thread.
void limitAllocatorArenas() noexcept {}

// MADV_DONTNEED only tells XNU that the pages will not be needed soon, and
// they stay resident. A fixed anonymous mapping over the range replaces
// them in one step with pages that exist only once touched, zero-filled.
void releasePages(void* start, std::size_t bytes) noexcept {
  (void)::mmap(start, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
}

}  // namespace korvel::platform
