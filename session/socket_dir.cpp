#include "socket_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"
#include "token.hpp"

namespace korvel::session {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

tl::expected<void, std::string> verify(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return tl::unexpected("cannot examine the socket directory " + path + ": " + std::strerror(errno));
  const std::string refusal = "refusing to use the socket directory " + path + ": ";
  if (S_ISLNK(st.st_mode)) return tl::unexpected(refusal + "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(refusal + "it is not a directory");
  if (st.st_uid != ::getuid())
    return tl::unexpected(refusal + "it is owned by uid " + std::to_string(st.st_uid) + ", not " +
                          std::to_string(::getuid()));
  if ((st.st_mode & 07777) != 0700)
    return tl::unexpected(refusal + "its mode is " + octal(st.st_mode) + ", not 0700");
  return {};
}

}  // namespace

tl::expected<SocketDirResult, std::string> socketDirectory(bool create) {
  SocketDir dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') {
    dir.path = runtime;
  } else {
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary != nullptr && *temporary != '\0' ? std::string(temporary)
                                                                   : platform::defaultTemporaryDirectory();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    dir.path = base + "/korvel-" + std::to_string(::getuid());
    dir.ours = true;
  }
  if (dir.path.front() != '/') return tl::unexpected("the socket directory " + dir.path + " is not absolute");
  if (create && ::mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST)
    return tl::unexpected("cannot create the socket directory " + dir.path + ": " + std::strerror(errno));
  struct stat st;
  if (!create && ::lstat(dir.path.c_str(), &st) != 0 && errno == ENOENT) return SocketDirResult{dir, false};
  auto verified = verify(dir.path);
  if (!verified) return tl::unexpected(verified.error());
  return SocketDirResult{dir, true};
}

std::string socketPath(const SocketDir& dir, const std::string& token) { return dir.path + "/" + socketName(token); }

void removeIfEmpty(const SocketDir& dir) {
  if (dir.ours) ::rmdir(dir.path.c_str());
}

}  // namespace korvel::session
