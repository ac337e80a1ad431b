// The macOS side of a directory watch: FSEvents with file-level events,
// delivered on a dispatch queue of the watch's own. The agent links
// libSystem alone, so CoreServices and CoreFoundation are loaded when the
// first watch starts and their functions looked up by name; a Mac without
// them (none ships so) fails the watch, and only the watch.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/sys/unique_fd.hpp"
#include "platform/platform.hpp"
#include "platform/watch_source.hpp"

namespace korvel::platform {
namespace {

// The few types and values of FSEvents.h and CFBase.h that the watch uses,
// as the system's headers define them.
using CFIndex = long;
using CFTypeRef = const void*;
using CFAllocatorRef = const void*;
using CFStringRef = const void*;
using CFArrayRef = const void*;
using FSEventStreamRef = void*;
using FSEventStreamEventFlags = std::uint32_t;
using FSEventStreamEventId = std::uint64_t;
using DispatchQueue = void*;

struct FSEventStreamContext {
  CFIndex version;
  void* info;
  const void* (*retain)(const void*);
  void (*release)(const void*);
  CFStringRef (*copyDescription)(const void*);
};

using FSEventStreamCallback = void (*)(const void* stream, void* info, std::size_t count, void* paths,
                                       const FSEventStreamEventFlags flags[], const FSEventStreamEventId ids[]);

constexpr FSEventStreamEventId kSinceNow = 0xFFFFFFFFFFFFFFFFULL;
constexpr std::uint32_t kCreateNoDefer = 0x02;
constexpr std::uint32_t kCreateWatchRoot = 0x04;
constexpr std::uint32_t kCreateFileEvents = 0x10;
constexpr FSEventStreamEventFlags kMustScanSubDirs = 0x01;
constexpr FSEventStreamEventFlags kUserDropped = 0x02;
constexpr FSEventStreamEventFlags kKernelDropped = 0x04;
constexpr FSEventStreamEventFlags kRootChanged = 0x20;

// The first change after a quiet time is delivered at once (NoDefer); the
// rest within this many seconds. fs/watch gathers them into its windows.
constexpr double kLatencySeconds = 0.01;

// Paths the dispatch queue may hold for the watch's thread before it takes
// them: a storm costs no more, its excess becomes an overflow.
constexpr std::size_t kMaxQueuedPaths = 16384;

struct CoreServices {
  FSEventStreamRef (*create)(CFAllocatorRef, FSEventStreamCallback, FSEventStreamContext*, CFArrayRef,
                             FSEventStreamEventId, double, std::uint32_t) = nullptr;
  void (*setDispatchQueue)(FSEventStreamRef, DispatchQueue) = nullptr;
  unsigned char (*start)(FSEventStreamRef) = nullptr;
  void (*stop)(FSEventStreamRef) = nullptr;
  void (*invalidate)(FSEventStreamRef) = nullptr;
  void (*release)(FSEventStreamRef) = nullptr;
  CFStringRef (*stringWithPath)(CFAllocatorRef, const char*) = nullptr;
  CFArrayRef (*arrayCreate)(CFAllocatorRef, const void**, CFIndex, const void*) = nullptr;
  const void* typeArrayCallBacks = nullptr;
  void (*cfRelease)(CFTypeRef) = nullptr;
  DispatchQueue (*queueCreate)(const char*, void*) = nullptr;
  void (*syncF)(DispatchQueue, void*, void (*)(void*)) = nullptr;
  void (*dispatchRelease)(void*) = nullptr;
  bool loaded = false;
};

template <class F>
bool lookUp(void* library, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(library, name));
  return out != nullptr;
}

// Loaded once for the process; the libraries stay loaded.
const CoreServices& coreServices() {
  static const CoreServices loaded = [] {
    CoreServices cs;
    void* services = ::dlopen("/System/Library/Frameworks/CoreServices.framework/CoreServices", RTLD_NOW | RTLD_LOCAL);
    void* foundation =
        ::dlopen("/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation", RTLD_NOW | RTLD_LOCAL);
    if (services == nullptr || foundation == nullptr) return cs;
    cs.loaded = lookUp(services, "FSEventStreamCreate", cs.create) &&
                lookUp(services, "FSEventStreamSetDispatchQueue", cs.setDispatchQueue) &&
                lookUp(services, "FSEventStreamStart", cs.start) && lookUp(services, "FSEventStreamStop", cs.stop) &&
                lookUp(services, "FSEventStreamInvalidate", cs.invalidate) &&
                lookUp(services, "FSEventStreamRelease", cs.release) &&
                lookUp(foundation, "CFStringCreateWithFileSystemRepresentation", cs.stringWithPath) &&
                lookUp(foundation, "CFArrayCreate", cs.arrayCreate) &&
                lookUp(foundation, "kCFTypeArrayCallBacks", cs.typeArrayCallBacks) &&
                lookUp(foundation, "CFRelease", cs.cfRelease) &&
                lookUp(RTLD_DEFAULT, "dispatch_queue_create", cs.queueCreate) &&
                lookUp(RTLD_DEFAULT, "dispatch_sync_f", cs.syncF) &&
                lookUp(RTLD_DEFAULT, "dispatch_release", cs.dispatchRelease);
    return cs;
  }();
  return loaded;
}

// What the dispatch queue hands the watch's thread, under one lock, with a
// byte in a pipe to wake it.
struct Inbox {
  std::mutex lock;
  std::vector<std::string> paths;  // absolute, as FSEvents gives them
  bool overflow = false;
  bool rootChanged = false;
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

void onEvents(const void*, void* info, std::size_t count, void* paths, const FSEventStreamEventFlags flags[],
              const FSEventStreamEventId[]) {
  auto& inbox = *static_cast<Inbox*>(info);
  auto* names = static_cast<char**>(paths);
  {
    std::lock_guard<std::mutex> guard(inbox.lock);
    for (std::size_t i = 0; i < count; ++i) {
      if (flags[i] & (kMustScanSubDirs | kUserDropped | kKernelDropped)) inbox.overflow = true;
      if (flags[i] & kRootChanged) {
        inbox.rootChanged = true;
        continue;
      }
      if (inbox.paths.size() >= kMaxQueuedPaths) {
        inbox.overflow = true;
        continue;
      }
      inbox.paths.emplace_back(names[i]);
    }
  }
  char byte = 1;
  [[maybe_unused]] ssize_t ignored = ::write(inbox.writeEnd.get(), &byte, 1);  // full: readable already
}

void nothing(void*) {}

class FSEventsSource final : public WatchSource {
 public:
  FSEventsSource(std::string root, bool recursive) : root_(std::move(root)), recursive_(recursive) {}

  ~FSEventsSource() override {
    const auto& cs = coreServices();
    if (stream_ != nullptr) {
      if (started_) cs.stop(stream_);
      if (queue_ != nullptr) cs.invalidate(stream_);  // unschedules it from the queue
      cs.release(stream_);
    }
    if (queue_ != nullptr) {
      cs.syncF(queue_, nullptr, nothing);  // no callback runs any more
      cs.dispatchRelease(queue_);
    }
  }

  int start() {
    const auto& cs = coreServices();
    if (!cs.loaded) return ENOTSUP;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    UniqueFd dir(fd);
    struct stat st;
    char real[MAXPATHLEN];
    if (::fstat(dir.get(), &st) != 0 || ::fcntl(dir.get(), F_GETPATH, real) != 0) return errno;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    realRoot_ = real;  // the path FSEvents reports under, links resolved
    if (int error = openPipe(inbox_.readEnd, inbox_.writeEnd); error != 0) return error;
    if (::fcntl(inbox_.readEnd.get(), F_SETFL, O_NONBLOCK) != 0 || ::fcntl(inbox_.writeEnd.get(), F_SETFL, O_NONBLOCK) != 0)
      return errno;

    CFStringRef path = cs.stringWithPath(nullptr, realRoot_.c_str());
    if (path == nullptr) return ENOMEM;
    const void* values[] = {path};
    CFArrayRef paths = cs.arrayCreate(nullptr, values, 1, cs.typeArrayCallBacks);
    cs.cfRelease(path);
    if (paths == nullptr) return ENOMEM;
    FSEventStreamContext context{0, &inbox_, nullptr, nullptr, nullptr};
    stream_ = cs.create(nullptr, onEvents, &context, paths, kSinceNow, kLatencySeconds,
                        kCreateNoDefer | kCreateWatchRoot | kCreateFileEvents);
    cs.cfRelease(paths);
    if (stream_ == nullptr) return EIO;
    queue_ = cs.queueCreate("korvel.watch", nullptr);
    if (queue_ == nullptr) return ENOMEM;
    cs.setDispatchQueue(stream_, queue_);
    if (!cs.start(stream_)) return EIO;
    started_ = true;
    return 0;
  }

  int wait(int wakeFd, int timeoutMs, WatchReceiver& receiver) override {
    pollfd fds[2] = {{inbox_.readEnd.get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (ready < 0) return errno == EINTR ? 0 : errno;
    if ((fds[0].revents & POLLIN) == 0) return 0;
    char drain[256];
    while (::read(inbox_.readEnd.get(), drain, sizeof drain) > 0) {
    }
    std::vector<std::string> paths;
    bool overflow = false;
    bool rootChanged = false;
    {
      std::lock_guard<std::mutex> guard(inbox_.lock);
      paths.swap(inbox_.paths);
      overflow = std::exchange(inbox_.overflow, false);
      rootChanged = std::exchange(inbox_.rootChanged, false);
    }
    for (const auto& path : paths) {
      if (path.size() <= realRoot_.size() + 1 || path.compare(0, realRoot_.size(), realRoot_) != 0 ||
          path[realRoot_.size()] != '/')
        continue;  // the directory itself, or outside it
      std::string_view relative(path);
      relative.remove_prefix(realRoot_.size() + 1);
      if (!recursive_ && relative.find('/') != std::string_view::npos) continue;
      receiver.changed(relative);
    }
    if (overflow) receiver.overflowed();
    if (rootChanged && !rootStillThere()) return ENOENT;
    return 0;
  }

 private:
  bool rootStillThere() const {
    struct stat st;
    return ::stat(root_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
  }

  std::string root_;
  bool recursive_;
  std::string realRoot_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  Inbox inbox_;
  FSEventStreamRef stream_ = nullptr;
  DispatchQueue queue_ = nullptr;
  bool started_ = false;
};

}  // namespace

tl::expected<std::unique_ptr<WatchSource>, int> startWatch(const std::string& root, bool recursive,
                                                           WatchReceiver&) {
  auto source = std::make_unique<FSEventsSource>(root, recursive);
  if (int error = source->start(); error != 0) return tl::unexpected(error);
  return source;
}

// FSEvents has no per-user limit of watches that a setting raises.
const char* watchLimitNote(int) noexcept { return nullptr; }

}  // namespace korvel::platform
