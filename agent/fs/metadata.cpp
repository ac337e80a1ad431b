// "stat", "lstat" and "realpath".
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/wire/utf8.hpp"
#include "fs/fs_methods.hpp"
#include "fs/stat_record.hpp"

namespace korvel::fs {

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
