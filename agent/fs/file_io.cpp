// The bounded whole-content read, the write-all loop and the opens under
// the whole-file and the handle methods.
#include "fs/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/blocking_call.hpp"

namespace korvel::fs {
namespace {

// First buffer for sources that do not tell their length (pipes, devices,
// files whose size reads as 0 like those under /proc).
constexpr std::size_t kUnknownSizeStart = std::size_t{64} << 10;

// The expected remaining length of a regular file plus one byte, so the
// common case is one read of everything and one read that sees end of file,
// in a buffer allocated once.
std::size_t initialCapacity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return kUnknownSizeStart;
  off_t offset = ::lseek(fd, 0, SEEK_CUR);
  if (offset < 0) offset = 0;
  if (offset >= st.st_size) return kUnknownSizeStart;
  auto remaining = static_cast<std::size_t>(st.st_size - offset);
  return std::min(remaining + 1, kReadAllowance);
}

}  // namespace

Result<ByteBuffer> readBounded(int fd, ReadCall read) {
  ByteBuffer buffer;
  buffer.resize(initialCapacity(fd));
  std::size_t filled = 0;
  while (filled < kReadAllowance) {
    if (filled == buffer.size()) buffer.resize(std::min(buffer.size() * 2, kReadAllowance));
    // The buffer never exceeds the allowance, so neither does any read.
    ssize_t got = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR && !blocking::stopping()) continue;
      return fail(fromSystemError(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kContentLimit) return fail(invalidArgument(kTooLarge));
  buffer.resize(filled);
  return buffer;
}

Result<void> writeAll(int fd, const std::uint8_t* data, std::size_t size, WriteCall write) {
  while (size > 0) {
    ssize_t put = write(fd, data, std::min(size, kWriteChunk));
    if (put < 0) {
      if (errno == EINTR && !blocking::stopping()) continue;
      return fail(fromSystemError(errno));
    }
    if (put == 0) return fail(ioError(kShortWrite));
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return {};
}

Result<UniqueFd> openFile(const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path, flags | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return fail(fromSystemError(errno));
  }
}

Result<UniqueFd> openFileUntilStop(const char* path, int flags, mode_t mode) {
  int fd = blocking::call([&] { return ::open(path, flags | O_CLOEXEC, mode); });
  if (fd < 0) return fail(fromSystemError(errno));
  return UniqueFd(fd);
}

ssize_t readUntilStop(int fd, void* buffer, std::size_t size) {
  return blocking::call([&] { return ::read(fd, buffer, size); });
}

ssize_t writeUntilStop(int fd, const void* data, std::size_t size) {
  return blocking::call([&] { return ::write(fd, data, size); });
}

}  // namespace korvel::fs
