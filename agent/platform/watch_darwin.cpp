// The macOS side of a directory watch: FSEvents (written next).
#include <cerrno>

#include "platform/watch_source.hpp"

namespace korvel::platform {

tl::expected<std::unique_ptr<WatchSource>, int> startWatch(const std::string&, bool, WatchReceiver&) {
  return tl::unexpected(ENOTSUP);
}

const char* watchLimitNote(int) noexcept { return nullptr; }

}  // namespace korvel::platform
