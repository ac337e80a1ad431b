#include "socket_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

namespace korvel::session {
namespace {

// How long a directory that vanishes between its mkdir and its open is made
// again: each time another session ended just then, which soon stops. A
// count of attempts would depend on how fast this machine runs the two
// calls against the removing one; a time does not.
constexpr auto kMakePatience = std::chrono::seconds(5);

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why a directory with this status is not to be used; empty when it is.
std::string refusal(const std::string& path, const struct stat& st) {
  const std::string refused = "refusing to use the socket directory " + path + ": ";
  if (S_ISLNK(st.st_mode)) return refused + "it is a symbolic link";
  if (!S_ISDIR(st.st_mode)) return refused + "it is not a directory";
  if (st.st_uid != ::getuid())
    return refused + "it is owned by uid " + std::to_string(st.st_uid) + ", not " + std::to_string(::getuid());
  if ((st.st_mode & 07777) != 0700) return refused + "its mode is " + octal(st.st_mode) + ", not 0700";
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
                                                                   : korvel::platform::perUserTemporaryDirectory().value_or("/tmp");
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    dir.path = base + "/korvel-" + std::to_string(::getuid());
    dir.ours = true;
  }
  if (dir.path.front() != '/') return tl::unexpected("the socket directory " + dir.path + " is not absolute");
  const auto giveUp = std::chrono::steady_clock::now() + kMakePatience;
  for (;;) {
    if (create && ::mkdir(dir.path.c_str(), 0700) != 0 && errno != EEXIST)
      return tl::unexpected("cannot create the socket directory " + dir.path + ": " + std::strerror(errno));
    dir.fd.reset(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd) break;
    const int error = errno;
    if (error == ENOENT && !create) return SocketDirResult{std::move(dir), false};
    if (error == ENOENT && std::chrono::steady_clock::now() < giveUp) continue;
    // Refused by the open (a link, no directory): lstat says which.
    struct stat st;
    if (::lstat(dir.path.c_str(), &st) == 0) {
      std::string why = refusal(dir.path, st);
      if (!why.empty()) return tl::unexpected(why);
    }
    return tl::unexpected("cannot open the socket directory " + dir.path + ": " + std::strerror(error));
  }
  struct stat st;
  if (::fstat(dir.fd.get(), &st) != 0)
    return tl::unexpected("cannot examine the socket directory " + dir.path + ": " + std::strerror(errno));
  std::string why = refusal(dir.path, st);
  if (!why.empty()) return tl::unexpected(why);
  return SocketDirResult{std::move(dir), true};
}

std::vector<std::string> socketNames(const SocketDir& dir) {
  std::vector<std::string> names;
  // The listing reads the open directory, through a descriptor of its own
  // that closedir closes.
  korvel::UniqueFd listed(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return names;
  korvel::UniqueDir entries(::fdopendir(listed.get()));
  if (!entries) return names;
  (void)listed.release();
  while (dirent* entry = ::readdir(entries.get())) {
    std::string_view name = entry->d_name;
    if (name.starts_with("korvel-") && name.ends_with(".sock")) names.emplace_back(name);
  }
  entries.reset();
  std::sort(names.begin(), names.end());
  return names;
}

bool removeDeadSocket(const SocketDir& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) return false;
  return ::unlinkat(dir.fd.get(), name.c_str(), 0) == 0;
}

void removeIfEmpty(const SocketDir& dir) {
  if (dir.ours) ::rmdir(dir.path.c_str());
}

}  // namespace korvel::session
