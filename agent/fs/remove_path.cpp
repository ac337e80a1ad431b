// "rm": a file, a link, an empty directory, or with "recursive" a whole tree
// (its walk is in tree_removal.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/directory.hpp"
#include "fs/fs_methods.hpp"
#include "fs/trailing_slash.hpp"
#include "fs/tree_removal.hpp"

namespace korvel::fs {
namespace {

// The removal steps report a bare errno (0 for success): "force" has to tell
// ENOENT from everything else before the error becomes a reply.

int removeTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (S_ISLNK(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  UniqueFd dir;
  if (int error = openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, dir); error != 0) return error;
  if (int error = removeTreeContents(dir.get()); error != 0) return error;
  dir.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

bool endsInDots(const std::string& path) {
  const auto slash = path.rfind('/');
  return isDots(path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

int removePath(const Request& request, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 ? 0 : errno;
  // "link/" passed the lstat as the directory the link points to: emptying
  // it would remove what lies outside the tree.
  if (linkBeforeTrailingSlash(path)) return ENOTDIR;
  // The directory by its own name from here, so that a link swapped in for
  // it meanwhile is met as a link and never followed.
  const std::string directory = withoutTrailingSlashes(path);
  if (!readFlagArgument(request, "recursive")) return ::rmdir(directory.c_str()) == 0 ? 0 : errno;
  // rmdir refuses a last component "." or "..", so such a removal could
  // only empty the directory ("link/." the one a link points to) and then
  // fail: it fails at once, as rmdir would.
  if (endsInDots(directory)) return EINVAL;
  return removeTree(directory);
}

}  // namespace

Outcome rm(const Request& request, const std::string& path) {
  int error = removePath(request, path);
  // Only "nothing there" is forgiven by force; ENOTDIR and the rest are not.
  if (error == 0 || (error == ENOENT && readFlagArgument(request, "force"))) return Reply(nullptr);
  return fail(fromSystemError(error));
}

}  // namespace korvel::fs
