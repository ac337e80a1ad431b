#pragma once
// The agent's seam to the operating system: every call that differs between
// macOS and Linux is declared here and defined once per system (darwin.cpp,
// linux.cpp). Code outside this folder never asks which system it runs on.
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "core/sys/unique_fd.hpp"

namespace korvel::platform {

// ---- file system ----
// The calls below report failure as an errno value (0 for success) and leave
// the choice of wire code to the caller, so both systems share one error
// mapping.

// The modification time of a stat result (the member's name differs).
timespec modificationTime(const struct stat& st) noexcept;

// Renames from (relative to fromDir) to to (relative to toDir) atomically,
// failing with EEXIST instead of replacing an existing name. Where the volume
// or the kernel cannot rename without replacing (NFS, FAT, old kernels), it
// checks that to is absent and then renames plainly: a name created by
// someone else between the check and the rename is then replaced.
int renameExclusive(int fromDir, const char* from, int toDir, const char* to) noexcept;

// The system's flagged rename that renameExclusive tries first (renameat2
// with RENAME_NOREPLACE, renameatx_np with RENAME_EXCL); 0 or the errno value.
using NoReplaceRename = int (*)(int fromDir, const char* from, int toDir, const char* to) noexcept;

// renameExclusive through flagged, for both systems' definitions and for
// tests that stand in for a volume without the flag. When flagged answers
// EINVAL, ENOSYS or ENOTSUP ("no such flag here"), to is looked up without
// following a final link: present (or too large to describe) gives EEXIST,
// absent (ENOENT) a plain renameat, any other failure of the look-up is the
// answer. The window between look-up and rename is the one race left.
int renameExclusiveThrough(NoReplaceRename flagged, int fromDir, const char* from, int toDir,
                           const char* to) noexcept;

// Creates destination as a copy-on-write clone of the open regular file
// source, with its permission bits and timestamps. ENOTSUP (the file system
// cannot clone), EEXIST (destination exists) and EXDEV (another device) mean
// "copy instead"; no file is left at destination after a refusal.
int cloneFile(int source, const char* destination) noexcept;

// Copies the content of source from its offset to destination at its offset.
// With metadata (a regular-file destination) the source's permission bits and
// timestamps are carried over too, and whatever else the system's copy
// facility carries.
int copyFileContents(int source, int destination, bool withMetadata) noexcept;

// Flushes the file's data to stable storage, through the drive's own cache
// where the system offers that; EINTR is retried.
int fullSync(int fd) noexcept;

// A call that syncs fd: 0 or the errno value.
using SyncCall = int (*)(int fd) noexcept;

// fullSync through drainCache (macOS: F_FULLFSYNC), for darwin.cpp and for
// tests that stand in for the system: drainCache is retried on EINTR; any
// other failure of it falls back to plainSync (fsync), retried on EINTR too,
// whose answer is the answer. Devices (/dev/null answers ENODEV), read-only
// volumes (EROFS), FIFOs and volumes without a cache flush refuse
// F_FULLFSYNC where fsync still does what they can.
int fullSyncThrough(SyncCall drainCache, SyncCall plainSync, int fd) noexcept;

// ---- processes ----

// Creates a pipe whose two ends are close-on-exec from the moment they
// exist, so that a child started by another thread at the same time never
// inherits them. Returns 0 or the errno value.
int openPipe(UniqueFd& readEnd, UniqueFd& writeEnd) noexcept;

// Makes a spawn close in the child every descriptor above standard error
// that its file actions do not name, those the agent inherited without
// close-on-exec from whoever started it included. Adds to actions or to
// flags, whichever this system uses; returns 0 or an errno value.
int closeOtherDescriptorsOnSpawn(posix_spawn_file_actions_t* actions, short* flags) noexcept;

// Waits for one unreaped child of ours to exit, without collecting it: the
// git supervisor sleeps in waitForExit between its polls and is woken as soon
// as git ends instead of at the end of the pause. Where the system offers no
// such wait, waitForExit simply sleeps for the whole timeout.
class ChildExitWaiter {
 public:
  explicit ChildExitWaiter(pid_t pid);
  ChildExitWaiter(const ChildExitWaiter&) = delete;
  ChildExitWaiter& operator=(const ChildExitWaiter&) = delete;

  // Returns when the child has exited or timeout has passed, whichever is
  // first; the caller learns which by waiting for the child without blocking.
  void waitForExit(std::chrono::milliseconds timeout);

 private:
  UniqueFd watch_;      // pidfd on Linux, kqueue on macOS; empty: sleep instead
  bool exited_ = false;  // the system told us at registration that it is gone
};

// ---- threads ----

// Joins thread if it has already ended and returns true; returns false,
// without waiting, while it still runs. Where the system cannot test that
// without waiting it joins at once: callers ask only about a thread that has
// announced it is about to end, which takes moments.
bool joinIfEnded(pthread_t thread) noexcept;

// The system's id of the calling thread, for threadHasLeft (Linux: the
// kernel's thread id; macOS: 0).
long currentThreadId() noexcept;

// Lets a thread that runs on a stack of ours go on without being joined,
// where threadHasLeft can tell once it is gone; returns whether it did, and
// where it did not, the thread stays joinable (joinIfEnded). A join costs
// the joiner more than the wait for the thread's end in some C libraries:
// musl's, pthread_tryjoin_np included, waits on its process-wide thread list
// lock, which every thread start holds across the clone and every thread end
// until the kernel lets the thread go, so a main thread joining a hundred
// short workers queues behind their exits.
bool detachWatched(pthread_t thread) noexcept;

// For a thread detachWatched let go, id being what the thread took of
// currentThreadId: true once it is gone and nothing of it uses its stack any
// more. Asks the system without waiting and never answers true too early;
// an id taken over by a later thread only makes the answer come later.
bool threadHasLeft(long id) noexcept;

// ---- process limits ----

// Raises the soft limit on open descriptors to the hard limit (on macOS to
// no more than OPEN_MAX, the most its setrlimit accepts). A git run holds
// several descriptors and 128 may run at once beside 128 open handles: the
// soft limit hosts commonly pass on, 256, is far too low for that. A limit
// already as high, or a refusal, leaves it as it is. Children inherit it:
// git and whatever git starts run under the raised soft limit.
void raiseOpenFileLimit() noexcept;

// ---- standard streams ----

// Waits until fd, whose file description may carry O_NONBLOCK from whoever
// shares it, can be read (forWriting false) or written without EAGAIN, or
// has hung up or failed, which the next read or write then reports. Returns
// 0, or the errno value when the system cannot wait on fd at all.
int waitUntilReady(int fd, bool forWriting) noexcept;

// The InputWait of core/wire/ready_wait.hpp: until fd can be read or has hung up
// or failed (0), or stopFd can be read (ECANCELED, which wins when both can),
// or the errno value when the system cannot wait on them.
int waitForInput(int fd, int stopFd) noexcept;

// Gives the pipe behind fd a buffer of at least bytes where the system lets
// a process size its pipes; a descriptor that is no pipe (a socket, a file,
// a terminal), a buffer already as large, or a refusal leaves it as it is.
// Request and reply lines carry up to 96 MiB, and through a 64 KiB buffer
// such a line costs thousands of switches between writer and reader.
void enlargePipeBuffer(int fd, std::size_t bytes) noexcept;
// What enlargePipeBuffer is asked for on a stream that carries such lines:
// 1 MiB, Linux's default ceiling for a pipe an unprivileged process sizes.
inline constexpr std::size_t kLinePipeBytes = std::size_t{1} << 20;

// Gives fd O_NONBLOCK, keeping its other file status flags (which the open
// file description shares with every process that holds it). Returns 0 or
// the errno value.
int setNonBlocking(int fd) noexcept;

// ---- the user's places ----

// The temporary directory the system gives each user's login, as the
// system spells it (macOS: confstr's _CS_DARWIN_USER_TEMP_DIR, with its
// final slash), or nothing where the system has none (Linux).
std::optional<std::string> perUserTemporaryDirectory();

// The OutputWriter's page splice (core/wire/output_writer.hpp) for fd, or
// nullptr where fd is no pipe, the system cannot hand a pipe pages by
// reference (macOS), or pages given back with largeBlockPageDrop do not read
// as zeros afterwards (an emulator that takes the advice as a no-op, as
// some do): the pipe would then still share its pages with the block's
// next use. Linux: vmsplice(2) without SPLICE_F_GIFT; the pipe holds
// references to the pages, and its reader, or a tee(2) of it, sees them.
using PageSplice = ssize_t (*)(int fd, const void* data, std::size_t bytes) noexcept;
PageSplice pageSpliceFor(int fd) noexcept;

// ---- memory ----

// A fresh 64 MiB buffer faults in its pages one by one on first touch, which
// costs as much as moving the 64 MiB itself. Large blocks therefore come
// from here: on Linux an anonymous mapping that may be backed by huge pages
// (a 2 MiB multiple is placed on a 2 MiB boundary), on macOS the system
// allocator, which keeps freed large blocks mapped for a while on its own.
// Both return memory aligned at least as malloc aligns, or nullptr.
void* mapLargeBlock(std::size_t bytes) noexcept;
void unmapLargeBlock(void* block, std::size_t bytes) noexcept;
// A block from mapLargeBlock with room for newBytes instead of bytes (more
// or fewer), its contents kept up to the smaller size, or nullptr with the
// block untouched when the system has no room. On Linux the mapping grows,
// shrinks or moves without copying its bytes (mremap); on macOS the
// allocator's realloc resizes a large block in place where it can.
void* resizeLargeBlock(void* block, std::size_t bytes, std::size_t newBytes) noexcept;
// The LargeMemory drop call for those blocks (core/memory/large_memory.hpp):
// Linux's releasePages; nullptr on macOS, whose blocks are the allocator's.
using PageDrop = void (*)(void* start, std::size_t bytes) noexcept;
PageDrop largeBlockPageDrop() noexcept;

// Keeps the C library's allocator from reserving address space far beyond
// what it uses: glibc gives each new thread an arena of its own, up to eight
// per core, each reserving 64 MiB, so 40 workers alone reserved 2.5 GiB and
// an address-space limit (RLIMIT_AS) of 2 GiB failed with most of it unused.
// Called once at start-up, before any thread; a no-op where the allocator
// reserves nothing per thread.
void limitAllocatorArenas() noexcept;

// Gives the pages of [start, start + bytes), page-aligned and part of a
// private anonymous read-write mapping of ours, back to the system at once:
// they stop counting as resident and read as zeros from then on, and the
// mapping stays usable. Nothing may be using them. (Linux: MADV_DONTNEED;
// XNU keeps pages resident through that advice, and the range is mapped
// afresh in place instead.)
void releasePages(void* start, std::size_t bytes) noexcept;

}  // namespace korvel::platform
