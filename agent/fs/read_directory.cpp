// "readdir": the entries of a directory, each with its name and kind.
#include "fs/read_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/wire/utf8.hpp"
#include "fs/directory.hpp"
#include "fs/fs_methods.hpp"

namespace korvel::fs {
namespace {

// One entry's record: its name and kind, the kind asked of the directory
// where the file system keeps none in the entry.
Outcome entryRecord(int dirFd, const dirent& entry) {
  unsigned char type = entry.d_type;
  if (type == DT_UNKNOWN) {
    struct stat st {};
    if (::fstatat(dirFd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(fromSystemError(errno));
    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
  }
  std::string name(entry.d_name);
  if (!isValidUtf8(name)) return fail(invalidArgument("Filename is not UTF-8"));
  Reply record = Reply::object();
  record.set("directory", type == DT_DIR)
      .set("file", type == DT_REG)
      .set("name", std::move(name))
      .set("symlink", type == DT_LNK);
  return record;
}

}  // namespace

std::uint64_t readLimitArgument(const Request& request) {
  return std::min(readUnsignedArgument(request, "limit", kReaddirLimit), kReaddirLimit);
}

Outcome readdir(const Request& request, const std::string& path) {
  const std::uint64_t limit = readLimitArgument(request);
  UniqueDir dir;
  if (int error = openDirectoryStream(path.c_str(), dir); error != 0) return fail(fromSystemError(error));
  Reply entries = Reply::array();
  if (limit == 0) return entries;
  const int dirFd = ::dirfd(dir.get());
  std::uint64_t count = 0;
  std::optional<AgentError> failure;
  const int error = forEachEntry(dir.get(), [&](const dirent& entry) {
    auto record = entryRecord(dirFd, entry);
    if (!record) {
      failure = std::move(record.error());
      return false;
    }
    entries.push(std::move(*record));
    return ++count < limit;
  });
  if (failure) return fail(std::move(*failure));
  if (error != 0) return fail(fromSystemError(error));
  return entries;
}

}  // namespace korvel::fs
