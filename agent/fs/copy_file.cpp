// "copyFile": a regular file copied to "destination", cloned where the system can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "fs/file_io.hpp"
#include "fs/fs_methods.hpp"
#include "fs/trailing_slash.hpp"
#include "platform/platform.hpp"

namespace korvel::fs {
namespace {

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

}  // namespace korvel::fs
