#include "fs/directory.hpp"

#include <fcntl.h>

namespace korvel::fs {

bool isDots(const char* name) noexcept {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

int openAt(int dirFd, const char* path, int flags, UniqueFd& out, mode_t mode) noexcept {
  int fd = -1;
  // No terminal opened here becomes the agent's (openFileUntilStop says why).
  do fd = ::openat(dirFd, path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

int openDirectoryStream(UniqueFd fd, UniqueDir& out) noexcept {
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return errno;
  (void)fd.release();
  out = UniqueDir(dir);
  return 0;
}

int openDirectoryStream(const char* path, UniqueDir& out) noexcept {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return errno;
  out = UniqueDir(dir);
  return 0;
}

}  // namespace korvel::fs
