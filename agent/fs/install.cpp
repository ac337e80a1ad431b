// "installDirectory": moves the entries of a prepared directory into a
// destination the client identified beforehand. The destination is opened
// once, without following a final symbolic link, and verified through that
// descriptor; every move then goes relative to it, so swapping the
// destination path for another directory or a link midway cannot redirect
// a single entry.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fs/directory.hpp"
#include "fs/file_io.hpp"
#include "fs/fs_methods.hpp"
#include "fs/stat_record.hpp"
#include "fs/trailing_slash.hpp"
#include "platform/platform.hpp"

namespace korvel::fs {
namespace {

constexpr std::string_view kChanged = "The destination folder changed during setup";

std::optional<std::uint64_t> identityMember(const Request& request, std::string_view key) {
  const auto* identity = findMember(request, "identity");
  if (identity == nullptr || !identity->is_object()) return std::nullopt;
  return unsignedMember(identity->get_object(), key);
}

bool matchesIdentity(const Request& request, const struct stat& st) {
  auto dev = identityMember(request, "dev");
  auto ino = identityMember(request, "ino");
  return dev && ino && *dev == deviceIdentity(st) && *ino == static_cast<std::uint64_t>(st.st_ino);
}

// The source's entry names, read whole before the first move: moving entries
// out of a directory while reading it can make some file systems skip
// entries, which would leave them behind without an error.
Result<std::vector<std::string>> listNames(const std::string& path) {
  UniqueDir dir;
  if (int error = openDirectoryStream(path.c_str(), dir); error != 0) return fail(fromSystemError(error));
  std::vector<std::string> names;
  const int error = forEachEntry(dir.get(), [&](const dirent& entry) {
    names.emplace_back(entry.d_name);
    return true;
  });
  if (error != 0) return fail(fromSystemError(error));
  return names;
}

}  // namespace

Outcome installDirectory(const Request& request) {
  auto source = readPathArgument(request, "path");
  if (!source) return fail(std::move(source.error()));
  auto destination = readPathArgument(request, "destination");
  if (!destination) return fail(std::move(destination.error()));

  // A trailing slash would make the open follow a final link despite
  // O_NOFOLLOW; the name without it is opened, and "link/" refused as
  // "link/" is everywhere.
  if (linkBeforeTrailingSlash(*destination)) return fail(fromSystemError(ENOTDIR));
  auto target = openFile(withoutTrailingSlashes(*destination).c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
  if (!target) return fail(std::move(target.error()));
  struct stat st {};
  if (::fstat(target->get(), &st) != 0) return fail(fromSystemError(errno));
  if (!matchesIdentity(request, st)) return fail(invalidArgument(kChanged));

  auto names = listNames(*source);
  if (!names) return fail(std::move(names.error()));
  const std::string prefix = source->back() == '/' ? *source : *source + "/";
  for (const auto& name : *names) {
    const std::string from = prefix + name;
    // Neither can hold a NUL here (paths are refused with one, directory
    // names cannot have one); the checks keep the C-string conversion honest.
    if (from.find('\0') != std::string::npos) return fail(invalidArgument("Invalid source filename"));
    if (name.find('\0') != std::string::npos) return fail(invalidArgument("Invalid destination filename"));
    if (int error = platform::renameExclusive(AT_FDCWD, from.c_str(), target->get(), name.c_str()); error != 0)
      return fail(fromSystemError(error));
  }
  return Reply(nullptr);
}

}  // namespace korvel::fs
