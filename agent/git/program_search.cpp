#include "git/program_search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace korvel::git {
namespace {

// 0 when `path` is an executable regular file, else what exec would fail with.
int executableError(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  return ::access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

}  // namespace

tl::expected<std::string, int> findProgram(const std::string& name, const std::string& workingDirectory,
                                           const std::string& searchPath) {
  struct stat st;
  if (::stat(workingDirectory.c_str(), &st) != 0) return tl::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(ENOTDIR);
  if (::access(workingDirectory.c_str(), X_OK) != 0) return tl::unexpected(errno);

  bool refused = false;
  std::string_view rest = searchPath;
  for (;;) {
    auto colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    // A relative or empty entry would be looked up in the working directory,
    // which is the repository: a clone could then bring its own "git" and
    // have it run just by being opened. Only absolute entries count.
    if (!entry.empty() && entry.front() == '/') {
      std::string program = std::string(entry) + "/" + name;
      int e = executableError(program);
      if (e == 0) return program;
      // The errors execvp goes on past; at any other it stops.
      if (e == EACCES) {
        refused = true;
      } else if (e != ENOENT && e != ENOTDIR && e != ESTALE && e != ENODEV && e != ETIMEDOUT) {
        return tl::unexpected(e);
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return tl::unexpected(refused ? EACCES : ENOENT);
}

std::string programSearchPath() {
  if (const char* path = std::getenv("PATH")) return path;
  std::string fallback(::confstr(_CS_PATH, nullptr, 0), '\0');
  if (fallback.empty()) return "/bin:/usr/bin";
  ::confstr(_CS_PATH, fallback.data(), fallback.size());
  fallback.pop_back();
  return fallback;
}

}  // namespace korvel::git
