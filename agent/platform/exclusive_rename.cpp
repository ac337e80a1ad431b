// The exclusive rename both systems share: the flagged call, and where the
// volume lacks the flag, a look-up followed by a plain rename, as GNU mv does.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/platform.hpp"

namespace korvel::platform {
namespace {

// The flagged call's answers that mean only "this file system or kernel does
// not know the flag": Linux's NFS client and kernels before 3.15 answer
// EINVAL or ENOSYS, macOS volumes without an exclusive rename (msdosfs, NFS)
// ENOTSUP. EINVAL has other causes too (a directory moved into itself); the
// plain rename then meets the same cause and answers the same.
bool flagUnsupported(int error) noexcept { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

}  // namespace

int renameExclusiveThrough(NoReplaceRename flagged, int fromDir, const char* from, int toDir,
                           const char* to) noexcept {
  const int error = flagged(fromDir, from, toDir, to);
  if (error == 0 || !flagUnsupported(error)) return error;
  // Without the flag nothing makes the check and the rename one step: a name
  // another process creates in the destination between the two is replaced.
  // The window is as narrow as the two calls, and only a writer in the
  // destination at that very moment meets it.
  struct stat st {};
  if (::fstatat(toDir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  // EOVERFLOW: an entry is there, only too large for this struct stat.
  if (errno == EOVERFLOW) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(fromDir, from, toDir, to) == 0 ? 0 : errno;
}

}  // namespace korvel::platform
