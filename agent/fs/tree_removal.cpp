// The tree walk is a loop over an explicit list of levels, not recursion, and
// keeps no descriptor per level: a tree of any depth costs neither the
// worker's stack nor the process's open-file limit.
//
// Descriptor bound: the top's (the caller's), the current directory's, and
// one more at a time (a child being entered, ".." being re-entered, or the
// duplicate that lists a directory). At most three, whatever the depth.
//
// Every step down is an openat with O_NOFOLLOW relative to the current
// directory, so a directory swapped for a symbolic link is unlinked as a
// link, never entered. Every step up goes through ".." and is taken only when
// ".." is the very directory (device and inode) the walk came down from: a
// directory moved away meanwhile has its ".." anywhere. Otherwise the walk
// goes down again from the top by name, each level checked the same way.
#include "fs/tree_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/sys/unique_fd.hpp"
#include "fs/directory.hpp"

namespace korvel::fs {
namespace {

struct Entry {
  std::string name;
  unsigned char type;  // DT_ value; DT_UNKNOWN when the file system keeps none
};

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// One directory on the way from the top to the one being emptied.
struct Level {
  std::string name;  // its name in the level above; empty for the top
  Identity identity;
  std::vector<Entry> pending;  // not yet removed, taken from the back
};

int identityOf(int fd, Identity& identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  identity = Identity{st.st_dev, st.st_ino};
  return 0;
}

int openDirectoryAt(int dirFd, const char* name, UniqueFd& out) {
  return openAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, out);
}

// The failures of a step that mean the name no longer holds the directory
// that was there: gone, or replaced by a file or a link.
bool hasLeft(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// The names of a directory, read whole before anything is removed: some file
// systems skip entries when a directory changes while it is being read.
int listDirectory(int dirFd, std::vector<Entry>& entries) {
  // The stream moves the position of its descriptor: it reads a duplicate.
  UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno;
  UniqueDir dir;
  if (int error = openDirectoryStream(std::move(copy), dir); error != 0) return error;
  return forEachEntry(dir.get(), [&](const dirent& entry) {
    entries.push_back(Entry{entry.d_name, entry.d_type});
    return true;
  });
}

bool isDirectoryEntry(int dirFd, const Entry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat st {};
  return ::fstatat(dirFd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Makes current the directory of levels.back() again, once emptied, the level
// below it, has been dropped. Sets stillThere when the emptied directory still
// stands in it under its name, to be removed.
//
// When ".." is another directory (the emptied one was moved away) or cannot
// be entered (the emptied directory grants reading but not search), the walk
// goes down again from the top by name, checking each level's identity. The
// first level that no longer matches has left the tree with all it holds: it
// counts as vanished, and the walk goes on in the level above it.
int climb(int topFd, std::vector<Level>& levels, const Level& emptied, UniqueFd& current, bool& stillThere) {
  stillThere = false;
  {
    UniqueFd parent;
    if (openDirectoryAt(current.get(), "..", parent) == 0) {
      Identity found;
      if (int error = identityOf(parent.get(), found); error != 0) return error;
      if (found == levels.back().identity) {
        current = std::move(parent);
        stillThere = true;
        return 0;
      }
    }
  }
  current.reset();
  UniqueFd walker(::fcntl(topFd, F_DUPFD_CLOEXEC, 0));
  if (!walker) return errno;
  for (std::size_t depth = 1; depth < levels.size(); ++depth) {
    UniqueFd next;
    int error = openDirectoryAt(walker.get(), levels[depth].name.c_str(), next);
    if (error == 0) {
      Identity found;
      if ((error = identityOf(next.get(), found)) != 0) return error;
      if (!(found == levels[depth].identity)) error = ENOENT;
    }
    if (hasLeft(error)) {
      levels.resize(depth);
      current = std::move(walker);
      return 0;
    }
    if (error != 0) return error;
    walker = std::move(next);
  }
  current = std::move(walker);
  struct stat st {};
  stillThere = ::fstatat(current.get(), emptied.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               Identity{st.st_dev, st.st_ino} == emptied.identity;
  return 0;
}

}  // namespace

int removeTreeContents(int topFd, const EmptiedHook& afterEmptied) {
  std::vector<Level> levels(1);
  if (int error = identityOf(topFd, levels.front().identity); error != 0) return error;
  UniqueFd current(::fcntl(topFd, F_DUPFD_CLOEXEC, 0));
  if (!current) return errno;
  if (int error = listDirectory(current.get(), levels.front().pending); error != 0) return error;

  for (;;) {
    Level& level = levels.back();
    if (level.pending.empty()) {
      if (levels.size() == 1) return 0;
      if (afterEmptied) afterEmptied(current.get());
      const Level emptied = std::move(level);
      levels.pop_back();
      bool stillThere = false;
      if (int error = climb(topFd, levels, emptied, current, stillThere); error != 0) return error;
      if (stillThere && ::unlinkat(current.get(), emptied.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return errno;
      continue;
    }

    Entry entry = std::move(level.pending.back());
    level.pending.pop_back();
    if (isDirectoryEntry(current.get(), entry)) {
      UniqueFd child;
      int error = openDirectoryAt(current.get(), entry.name.c_str(), child);
      if (error == 0) {
        Level below{std::move(entry.name), {}, {}};
        if ((error = identityOf(child.get(), below.identity)) != 0) return error;
        // The parent's descriptor goes; ".." finds it again.
        current = std::move(child);
        if ((error = listDirectory(current.get(), below.pending)) != 0) return error;
        levels.push_back(std::move(below));
        continue;
      }
      if (error == ENOENT) continue;
      // No longer a directory: unlink whatever stands there now.
      if (error != ENOTDIR && error != ELOOP) return error;
    }
    if (::unlinkat(current.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT) return errno;
  }
}

}  // namespace korvel::fs
