// "stat", "lstat", "realpath", and the StatRecord they and "handle-stat"
// answer with.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/utf8.hpp"
#include "fs/fs_methods.hpp"
#include "fs/stat_record.hpp"
#include "platform/platform.hpp"

namespace korvel::fs {

Reply makeStatRecord(const struct stat& st) {
  const auto type = static_cast<std::uint32_t>(st.st_mode) & S_IFMT;
  const timespec mtime = platform::modificationTime(st);
  // The order and rounding of these three steps are part of the protocol:
  // clients compare mtimeMs values for equality, so every agent must produce
  // the same double for the same timestamp.
  const double seconds = static_cast<double>(mtime.tv_sec) * 1000.0;
  const double nanos = static_cast<double>(mtime.tv_nsec) / 1000000.0;
  Reply record = Reply::object();
  record.set("dev", Reply::unsignedInteger(deviceIdentity(st)))
      .set("directory", type == S_IFDIR)
      .set("file", type == S_IFREG)
      .set("ino", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_ino)))
      .set("mode", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_mode) & 0xFFFF))
      .set("mtimeMs", Reply::number(nanos + seconds))
      .set("nlink", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_nlink)))
      .set("size", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_size)))
      .set("symlink", type == S_IFLNK);
  return record;
}

Outcome stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(fromSystemError(errno));
  return makeStatRecord(st);
}

Outcome lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(fromSystemError(errno));
  return makeStatRecord(st);
}

Outcome realpath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(fromSystemError(errno));
  std::string text(resolved.get());
  // Link texts and directory entries can hold any bytes; the reply cannot.
  if (!isValidUtf8(text)) return fail(invalidArgument("Path is not UTF-8"));
  return Reply(std::move(text));
}

}  // namespace korvel::fs
