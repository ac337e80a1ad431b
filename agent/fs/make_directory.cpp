// "mkdir": one directory, or a path with its missing ancestors.
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "fs/fs_methods.hpp"
#include "fs/trailing_slash.hpp"

namespace korvel::fs {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with its last component removed ("/" for a top-level name), or
// the path itself when nothing is left to remove.
std::string parentOf(const std::string& path) {
  const std::string named = withoutTrailingSlashes(path);
  const auto slash = named.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string parent = withoutTrailingSlashes(named.substr(0, slash));
  return parent.empty() ? std::string("/") : parent;
}

// Creates path and its missing ancestors. The ancestors wait on a stack
// instead of recursion, so a long path cannot deepen the worker's stack.
// Each path gets its parent made at most once, as the recursive form would:
// a file system that answers ENOENT below an existing directory (procfs
// does) ends the request instead of looping.
Result<void> makeDirectories(const std::string& path, mode_t mode) {
  struct Pending {
    std::string path;
    bool parentMade;
  };
  std::vector<Pending> pending{{path, false}};
  while (!pending.empty()) {
    Pending& next = pending.back();
    if (::mkdir(next.path.c_str(), mode) == 0) {
      pending.pop_back();
      continue;
    }
    int error = errno;
    if (error == ENOENT && !next.parentMade) {
      std::string parent = parentOf(next.path);
      if (parent != next.path) {
        next.parentMade = true;
        pending.push_back({std::move(parent), false});
        continue;
      }
    }
    // An existing directory, or one someone else made just now, is what we
    // wanted.
    if (!isDirectory(next.path)) return fail(fromSystemError(error));
    pending.pop_back();
  }
  return {};
}

}  // namespace

Outcome mkdir(const Request& request, const std::string& path) {
  bool recursive = readFlagArgument(request, "recursive");
  auto mode = static_cast<mode_t>(readModeArgument(request, 0777));
  // Without its trailing slashes the name is never followed where it is a
  // link: a link, dangling or not, is an existing entry (EEXIST) and nothing
  // is created where it points.
  const std::string directory = withoutTrailingSlashes(path);
  if (!recursive) {
    if (::mkdir(directory.c_str(), mode) != 0) return fail(fromSystemError(errno));
    return Reply(nullptr);
  }
  if (auto made = makeDirectories(directory, mode); !made) return fail(std::move(made.error()));
  return Reply(nullptr);
}

}  // namespace korvel::fs
