// The full sync's fallback, shared so that both systems' tests check it.
#include <cerrno>

#include "platform/platform.hpp"

namespace korvel::platform {

int fullSyncThrough(SyncCall drainCache, SyncCall plainSync, int fd) noexcept {
  // Every refusal but EINTR falls back, as SQLite does: the list of reasons
  // the cache flush is refused (ENOTSUP, EINVAL, ENOTTY, ENODEV, EROFS and
  // whatever a file system's ioctl answers) is open-ended, and a descriptor
  // fsync cannot sync either still fails through fsync's own answer.
  int error = 0;
  do error = drainCache(fd);
  while (error == EINTR);
  if (error == 0) return 0;
  do error = plainSync(fd);
  while (error == EINTR);
  return error;
}

}  // namespace korvel::platform
