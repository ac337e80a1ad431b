#pragma once
// The steps on directories and descriptors that the fs methods share: an
// open that adds close-on-exec and survives signals, a directory stream that
// owns its descriptor, and the readdir loop that skips "." and ".." and tells
// the end of a directory from a failure. They answer 0 or an errno value,
// as the steps below a handler do (core/sys/agent_error.hpp).
#include <dirent.h>
#include <sys/types.h>

#include <cerrno>

#include "core/sys/unique_fd.hpp"

namespace korvel::fs {

// "." or "..".
bool isDots(const char* name) noexcept;

// openat(dirFd, path, flags | O_CLOEXEC, mode), repeated while a signal
// interrupts it; dirFd AT_FDCWD opens a path.
int openAt(int dirFd, const char* path, int flags, UniqueFd& out, mode_t mode = 0) noexcept;

// A stream over the open directory fd, which then owns it; when that fails
// fd is closed.
int openDirectoryStream(UniqueFd fd, UniqueDir& out) noexcept;
// A stream over the directory at path.
int openDirectoryStream(const char* path, UniqueDir& out) noexcept;

// Calls each(const dirent&) for every entry but "." and "..", in readdir's
// order, while it answers true. 0 at the end of the directory or once each
// has answered false; otherwise readdir's errno.
template <class Each>
int forEachEntry(DIR* dir, Each&& each) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) return errno;
    if (!isDots(entry->d_name) && !each(*entry)) return 0;
  }
}

}  // namespace korvel::fs
