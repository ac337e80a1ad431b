// "mkdir", "readdir", "rm", "rename", "copyFile" and "mkdtemp": the methods
// that change or list the directory tree by path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/wire/utf8.hpp"
#include "fs/directory.hpp"
#include "fs/file_io.hpp"
#include "fs/fs_methods.hpp"
#include "fs/trailing_slash.hpp"
#include "fs/tree_removal.hpp"
#include "platform/platform.hpp"

namespace korvel::fs {
namespace {

constexpr mode_t kTemporaryMode = 0700;
constexpr int kTemporaryAttempts = 100;

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path with its last component removed ("/" for a top-level name), or
// the path itself when nothing is left to remove.
std::string parentOf(const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return path;
  p = p.substr(0, slash);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p.empty() ? std::string("/") : std::string(p);
}

// ---- mkdir ----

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

// ---- readdir ----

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

// ---- rm ----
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

// ---- copyFile ----

constexpr std::string_view kNotRegular = "the source path is neither a regular file nor a symlink to a regular file";
constexpr std::string_view kSameFile = "Source and destination are the same file";

// The copy without cloning. The destination is opened without O_TRUNC and
// compared with the source first: when both name one file (the same path, a
// link to it, a hard link), truncating would destroy the very content we
// were asked to copy. A FIFO as destination waits in its open for a reader,
// and a FIFO or a terminal nobody reads waits in its writes; once the agent
// stops, those waits are cut short (EINTR), as a handle's are.
Result<void> copyByContent(int source, const struct stat& sourceStat, const std::string& destination) {
  const mode_t bits = sourceStat.st_mode & 07777;
  auto target = openFileUntilStop(destination.c_str(), O_WRONLY | O_CREAT, bits);
  if (!target) return fail(std::move(target.error()));
  struct stat st {};
  if (::fstat(target->get(), &st) != 0) return fail(fromSystemError(errno));
  if (st.st_dev == sourceStat.st_dev && st.st_ino == sourceStat.st_ino) return fail(invalidArgument(kSameFile));
  if (!S_ISREG(st.st_mode)) return copyIntoStream(source, target->get());
  if (::ftruncate(target->get(), 0) != 0) return fail(fromSystemError(errno));
  // An existing destination takes the source's bits as a new one does.
  if (::fchmod(target->get(), bits) != 0) return fail(fromSystemError(errno));
  if (int error = platform::copyFileContents(source, target->get(), true); error != 0)
    return fail(fromSystemError(error));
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

Outcome rm(const Request& request, const std::string& path) {
  int error = removePath(request, path);
  // Only "nothing there" is forgiven by force; ENOTDIR and the rest are not.
  if (error == 0 || (error == ENOENT && readFlagArgument(request, "force"))) return Reply(nullptr);
  return fail(fromSystemError(error));
}

Outcome rename(const Request& request, const std::string& path) {
  auto destination = readPathArgument(request, "destination");
  if (!destination) return fail(std::move(destination.error()));
  // Where the system would follow "link/", it would move or replace what the
  // link points to.
  if (linkBeforeTrailingSlash(path) || linkBeforeTrailingSlash(*destination)) return fail(fromSystemError(ENOTDIR));
  if (::rename(path.c_str(), destination->c_str()) != 0) return fail(fromSystemError(errno));
  return Reply(nullptr);
}

Outcome copyFile(const Request& request, const std::string& path) {
  auto destination = readPathArgument(request, "destination");
  if (!destination) return fail(std::move(destination.error()));
  // A copy into "link/" would write into what the link points to.
  if (linkBeforeTrailingSlash(*destination)) return fail(fromSystemError(ENOTDIR));
  // Without O_NONBLOCK the open of a FIFO waits for a writer, for ever if
  // none comes, before its type can be refused. A regular file then reads
  // as without it; the flag is dropped all the same.
  auto source = openFile(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!source) return fail(std::move(source.error()));
  struct stat st {};
  if (::fstat(source->get(), &st) != 0) return fail(fromSystemError(errno));
  if (!S_ISREG(st.st_mode)) return fail(ioError(kNotRegular));
  const int flags = ::fcntl(source->get(), F_GETFL);
  if (flags < 0 || ::fcntl(source->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(fromSystemError(errno));

  int cloned = platform::cloneFile(source->get(), destination->c_str());
  if (cloned == 0) return Reply(nullptr);
  if (cloned != ENOTSUP && cloned != EEXIST && cloned != EXDEV) return fail(fromSystemError(cloned));
  if (auto copied = copyByContent(source->get(), st, *destination); !copied) return fail(std::move(copied.error()));
  return Reply(nullptr);
}

Outcome mkdtemp(SequenceCounter& sequence, const std::string& path) {
  const std::string prefix = path + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    std::string candidate = prefix + std::to_string(sequence.next());
    if (::mkdir(candidate.c_str(), kTemporaryMode) != 0) {
      if (errno == EEXIST) continue;
      return fail(fromSystemError(errno));
    }
    return Reply(std::move(candidate));
  }
  return fail(invalidArgument("Could not create a unique temporary directory"));
}

}  // namespace korvel::fs
