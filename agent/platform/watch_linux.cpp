// The Linux side of a directory watch: inotify, one watch per directory.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "core/sys/unique_fd.hpp"
#include "platform/watch_source.hpp"

namespace korvel::platform {
namespace {

// What changes an entry: its creation, content, metadata (a chmod, a touch),
// removal and both halves of a rename. IN_EXCL_UNLINK: a file removed while
// a process still writes it reports nothing more.
constexpr std::uint32_t kEntryEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_EXCL_UNLINK;
// The watched directory itself is followed through a link given as the
// path; a directory below it never is (IN_DONT_FOLLOW), so a directory
// swapped for a link is not entered. Only the top one's own removal or move
// matters: below, the parent's watch reports it.
constexpr std::uint32_t kRootEvents = kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kBelowEvents = kEntryEvents | IN_ONLYDIR | IN_DONT_FOLLOW;

// One read takes whole events up to this size (a thousand and more); the
// rest wait in the kernel's queue for the next wait(), so that batches go
// out between reads even while changes keep coming.
constexpr std::size_t kReadBytes = 64 * 1024;

std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir).append(1, '/').append(name);
  return path;
}

bool isBelowOrAt(const std::string& path, const std::string& top) {
  return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
         (path.size() == top.size() || path[top.size()] == '/');
}

class InotifySource final : public WatchSource {
 public:
  InotifySource(UniqueFd fd, std::string root, bool recursive)
      : fd_(std::move(fd)), root_(std::move(root)), recursive_(recursive), buffer_(kReadBytes) {}

  int start(WatchReceiver& receiver) {
    int wd = ::inotify_add_watch(fd_.get(), root_.c_str(), kRootEvents);
    if (wd < 0) return errno;
    rootWd_ = wd;
    dirs_.emplace(wd, std::string());
    return scan(std::string(), false, true, receiver);
  }

  int wait(int wakeFd, int timeoutMs, WatchReceiver& receiver) override {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : errno;
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) return 0;
    ssize_t got = ::read(fd_.get(), buffer_.data(), buffer_.size());
    if (got < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : errno;
    bool rootGone = false;
    bool lost = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event;
      std::memcpy(&event, buffer_.data() + at, sizeof event);
      const char* name = buffer_.data() + at + sizeof event;
      at += sizeof event + event.len;
      if (event.mask & IN_Q_OVERFLOW) {
        lost = true;
        continue;
      }
      handle(event, event.len > 0 ? std::string_view(name, ::strnlen(name, event.len)) : std::string_view(),
             rootGone, receiver);
    }
    if (lost) {
      // Directories made while events were lost are not watched yet: watch
      // every one there is (those watched already keep their watch). The
      // host rescans anyway, so nothing found is reported.
      receiver.overflowed();
      if (!rootGone && scan(std::string(), false, false, receiver) == ENOENT) rootGone = true;
    }
    return rootGone ? ENOENT : 0;
  }

 private:
  void handle(const inotify_event& event, std::string_view name, bool& rootGone, WatchReceiver& receiver) {
    auto found = dirs_.find(event.wd);
    if (found == dirs_.end()) return;  // a watch given up, whose last events still come
    if (event.mask & IN_IGNORED) {
      if (event.wd == rootWd_) rootGone = true;
      dirs_.erase(found);
      return;
    }
    if (event.wd == rootWd_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))) {
      rootGone = true;
      return;
    }
    if (name.empty()) return;  // the directory itself: its parent's watch reports it
    const std::string path = join(found->second, name);
    receiver.changed(path);
    if ((event.mask & IN_ISDIR) == 0) return;
    if (event.mask & IN_MOVED_FROM) forget(path);
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) && recursive_ && !receiver.excluded(path)) {
      // Whatever it holds already came before its watch: report it all.
      scan(path, true, false, receiver);
    }
  }

  // Watches the directory top (relative; empty for the watched directory,
  // which is watched already) and, when recursive, every directory below it;
  // reports every entry found when report is true. The watch of a directory
  // is added before it is read, so an entry made meanwhile is either read
  // or reported by the watch. Iterative: no depth reaches the stack's end.
  // Returns 0 or, when atStart, the error that must fail the start.
  int scan(std::string top, bool report, bool atStart, WatchReceiver& receiver) {
    std::vector<std::string> pending{std::move(top)};
    while (!pending.empty()) {
      std::string dir = std::move(pending.back());
      pending.pop_back();
      const std::string full = dir.empty() ? root_ : root_ + "/" + dir;
      if (!dir.empty()) {
        int wd = ::inotify_add_watch(fd_.get(), full.c_str(), kBelowEvents);
        if (wd < 0) {
          int error = errno;
          if (error == ENOENT || error == ENOTDIR) continue;  // gone again: its parent reports that
          if (atStart && error == ENOSPC) return error;
          receiver.overflowed();  // changes in it would be lost
          continue;
        }
        dirs_[wd] = dir;
      }
      if (!report && !recursive_) continue;  // nothing to find: no entry is reported, no directory watched
      DIR* stream = ::opendir(full.c_str());
      if (stream == nullptr) {
        int error = errno;
        if (dir.empty()) {
          if (atStart || error != ENOENT) return atStart ? error : 0;
          return ENOENT;
        }
        if (error != ENOENT && error != ENOTDIR) receiver.overflowed();
        continue;
      }
      UniqueDir owner(stream);
      while (const dirent* entry = ::readdir(stream)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        std::string path = join(dir, name);
        if (report) receiver.changed(path);
        if (!recursive_) continue;
        bool isDir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
          struct stat st;
          isDir = ::fstatat(::dirfd(stream), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (isDir && !receiver.excluded(path)) pending.push_back(std::move(path));
      }
    }
    return 0;
  }

  // A directory moved away: its watches and those below it would go on
  // reporting under a name it no longer has. Moved within the tree, its
  // new name is watched afresh.
  void forget(const std::string& top) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (it->first != rootWd_ && isBelowOrAt(it->second, top)) {
        ::inotify_rm_watch(fd_.get(), it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  UniqueFd fd_;
  std::string root_;
  bool recursive_;
  int rootWd_ = -1;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor → relative path ("" at the top)
  std::vector<char> buffer_;
};

}  // namespace

tl::expected<std::unique_ptr<WatchSource>, int> startWatch(const std::string& root, bool recursive,
                                                           WatchReceiver& receiver) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return tl::unexpected(errno);
  auto source = std::make_unique<InotifySource>(UniqueFd(fd), root, recursive);
  if (int error = source->start(receiver); error != 0) return tl::unexpected(error);
  return source;
}

const char* watchLimitNote(int errnum) noexcept {
  switch (errnum) {
    case ENOSPC:
      return "the system's limit of inotify watches is reached; the sysctl fs.inotify.max_user_watches raises it";
    case EMFILE:
      return "the system's limit of inotify instances or of open files is reached; the sysctl "
             "fs.inotify.max_user_instances raises the first";
    default:
      return nullptr;
  }
}

}  // namespace korvel::platform
