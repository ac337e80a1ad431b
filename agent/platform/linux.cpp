// The platform seam on Linux.
#include "platform/platform.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

#include "core/sys/unique_fd.hpp"

namespace korvel::platform {

// ---- file system ----

namespace {

// CLOSE_RANGE_CLOEXEC of <linux/close_range.h>, which older kernel headers lack.
constexpr unsigned kCloseRangeCloseOnExec = 1U << 2;

// atime and mtime of st, for futimens.
int copyTimestamps(const struct stat& st, int fd) noexcept {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(fd, times) == 0 ? 0 : errno;
}

int copyPermissionsAndTimes(int source, int destination) noexcept {
  struct stat st {};
  if (::fstat(source, &st) != 0) return errno;
  if (::fchmod(destination, st.st_mode & 07777) != 0) return errno;
  return copyTimestamps(st, destination);
}

// The refusals of FICLONE that only say "this pair of files cannot share
// extents": the copy then goes the long way.
bool cloneRefused(int error) noexcept {
  return error == EOPNOTSUPP || error == ENOTTY || error == EINVAL || error == ENOSYS || error == EXDEV;
}

// copy_file_range refuses some pairs (old kernels across file systems, a
// destination that is no regular file); a plain read/write loop takes over.
bool rangeCopyRefused(int error) noexcept {
  return error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

int readWriteCopy(int source, int destination) noexcept {
  constexpr std::size_t kBuffer = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  for (;;) {
    ssize_t got = ::read(source, buffer.get(), kBuffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = ::write(destination, buffer.get() + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (put == 0) return EIO;
      done += put;
    }
  }
}

// Sets close-on-exec on every descriptor above standard error. One call on
// kernels from 5.11; before that, through the list in /proc.
[[maybe_unused]] int markInheritedDescriptorsCloseOnExec() noexcept {
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloseOnExec) == 0) return 0;
  UniqueDir list(::opendir("/proc/self/fd"));
  if (!list) return errno;
  const int own = ::dirfd(list.get());
  while (const dirent* entry = ::readdir(list.get())) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  return 0;
}

}  // namespace

timespec modificationTime(const struct stat& st) noexcept { return st.st_mtim; }

namespace {

int renameNoReplace(int fromDir, const char* from, int toDir, const char* to) noexcept {
  // Through the system call itself: not every C library wraps renameat2
  // (musl does not). Kernels before 3.15 answer ENOSYS, file systems without
  // the flag (NFS among them) EINVAL.
  if (::syscall(SYS_renameat2, fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return 0;
  // EOPNOTSUPP, where a C library tells it from ENOTSUP, says the same.
  return errno == EOPNOTSUPP ? ENOTSUP : errno;
}

}  // namespace

int renameExclusive(int fromDir, const char* from, int toDir, const char* to) noexcept {
  return renameExclusiveThrough(renameNoReplace, fromDir, from, toDir, to);
}

int cloneFile(int source, const char* destination) noexcept {
  struct stat st {};
  if (::fstat(source, &st) != 0) return errno;
  // Linux clones into an existing descriptor, so the clone is an exclusive
  // create followed by FICLONE; the file we created is removed again when the
  // file system refuses.
  UniqueFd target(::open(destination, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!target) return errno;
  if (::ioctl(target.get(), FICLONE, source) != 0) {
    int error = errno;
    target.reset();
    ::unlink(destination);
    return cloneRefused(error) ? (error == EXDEV ? EXDEV : ENOTSUP) : error;
  }
  // The creation mode went through the umask; a clone has the source's bits.
  if (::fchmod(target.get(), st.st_mode & 07777) != 0) return errno;
  return copyTimestamps(st, target.get());
}

int copyFileContents(int source, int destination, bool withMetadata) noexcept {
  constexpr std::size_t kRange = std::size_t{1} << 30;
  for (;;) {
    ssize_t n = ::copy_file_range(source, nullptr, destination, nullptr, kRange, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (!rangeCopyRefused(errno)) return errno;
    // Both offsets stand after what was copied so far, so the loop resumes.
    if (int error = readWriteCopy(source, destination); error != 0) return error;
    break;
  }
  return withMetadata ? copyPermissionsAndTimes(source, destination) : 0;
}

int fullSync(int fd) noexcept {
  // fsync on Linux already asks the device to flush its write cache.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// ---- processes ----

int openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return 0;
}

int closeOtherDescriptorsOnSpawn(posix_spawn_file_actions_t* actions, short*) noexcept {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  // musl and older C libraries have no such file action. What the agent
  // opens itself is close-on-exec already, so what remains are descriptors
  // it inherited without the flag; giving them the flag keeps them from git
  // and leaves them open in the agent.
  (void)actions;
  return markInheritedDescriptorsCloseOnExec();
#endif
}

ChildExitWaiter::ChildExitWaiter(pid_t pid) {
#ifdef SYS_pidfd_open
  // A pidfd is close-on-exec by definition; it turns readable when the child
  // exits. Kernels before 5.3 answer ENOSYS and we sleep instead.
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) watch_.reset(static_cast<int>(fd));
#else
  (void)pid;
#endif
}

void ChildExitWaiter::waitForExit(std::chrono::milliseconds timeout) {
  if (exited_) return;
  if (!watch_) return std::this_thread::sleep_for(timeout);
  pollfd p{watch_.get(), POLLIN, 0};
  // An interrupted poll returns early; the supervisor polls the child again
  // and comes back, so there is nothing to retry here.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) exited_ = true;
}

// ---- threads ----

bool joinIfEnded(pthread_t thread) noexcept { return pthread_tryjoin_np(thread, nullptr) == 0; }

long currentThreadId() noexcept { return static_cast<long>(::syscall(SYS_gettid)); }

bool detachWatched(pthread_t thread) noexcept { return pthread_detach(thread) == 0; }

bool threadHasLeft(long id) noexcept {
  // The kernel answers ESRCH only once it has released the thread, after
  // its last write to user memory (the exit futex of CLONE_CHILD_CLEARTID).
  // Any other answer, the id of a newer thread of ours included, means "not
  // yet". The process id is asked once: musl does not keep it.
  static const pid_t self = ::getpid();
  return ::syscall(SYS_tgkill, self, static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

// ---- process limits ----

void raiseOpenFileLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- standard streams ----

int waitUntilReady(int fd, bool forWriting) noexcept {
  pollfd p{fd, static_cast<short>(forWriting ? POLLOUT : POLLIN), 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    if (r > 0) return (p.revents & POLLNVAL) != 0 ? EBADF : 0;
    if (r < 0 && errno != EINTR) return errno;
  }
}

int waitForInput(int fd, int stopFd) noexcept {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r > 0) {
      if (p[1].revents != 0) return ECANCELED;
      return (p[0].revents & POLLNVAL) != 0 ? EBADF : 0;
    }
    if (r < 0 && errno != EINTR) return errno;
  }
}

void enlargePipeBuffer(int fd, std::size_t bytes) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int current = ::fcntl(fd, F_GETPIPE_SZ);
  if (current < 0 || static_cast<std::size_t>(current) >= bytes) return;
  // Refused above /proc/sys/fs/pipe-max-size (1 MiB by default) or once the
  // user's pipes hold more than pipe-user-pages-soft; the pipe then keeps
  // its buffer, which is only slower.
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
}

namespace {

ssize_t vmspliceInto(int fd, const void* data, std::size_t bytes) noexcept {
  iovec piece{const_cast<void*>(data), bytes};
  return ::vmsplice(fd, &piece, 1, 0);
}

// Whether a private anonymous page given back with MADV_DONTNEED reads as
// zeros at once, as the kernel promises and an emulator may not keep.
bool droppedPagesReadAsZeros() noexcept {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapping = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return false;
  auto* byte = static_cast<volatile unsigned char*>(mapping);
  *byte = 1;
  const bool zero = ::madvise(mapping, page, MADV_DONTNEED) == 0 && *byte == 0;
  ::munmap(mapping, page);
  return zero;
}

}  // namespace

PageSplice pageSpliceFor(int fd) noexcept {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || !droppedPagesReadAsZeros()) return nullptr;
  return vmspliceInto;
}

// Linux gives every user the same /tmp; confstr refuses a per-user key.
std::optional<std::string> perUserTemporaryDirectory() { return std::nullopt; }

void* mapLargeBlock(std::size_t bytes) noexcept {
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return nullptr;
  // Refused where transparent huge pages are off ("never"): then small
  // pages it is, as without the advice.
  (void)::madvise(block, bytes, MADV_HUGEPAGE);
  return block;
}

void unmapLargeBlock(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

void* resizeLargeBlock(void* block, std::size_t bytes, std::size_t newBytes) noexcept {
  void* resized = ::mremap(block, bytes, newBytes, MREMAP_MAYMOVE);
  if (resized == MAP_FAILED) return nullptr;
  (void)::madvise(resized, newBytes, MADV_HUGEPAGE);
  return resized;
}

PageDrop largeBlockPageDrop() noexcept { return releasePages; }

void limitAllocatorArenas() noexcept {
#ifdef __GLIBC__
  // A few arenas serve 128 workers well: their large buffers come from
  // mapLargeBlock, and small allocations mostly from per-thread caches.
  constexpr int kArenas = 4;
  ::mallopt(M_ARENA_MAX, kArenas);
#endif
}

void releasePages(void* start, std::size_t bytes) noexcept { (void)::madvise(start, bytes, MADV_DONTNEED); }

}  // namespace korvel::platform
