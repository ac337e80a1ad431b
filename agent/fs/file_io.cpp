// The bounded whole-content read, the write-all loop and the opens under
// the whole-file and the handle methods.
#include "fs/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/memory/memory_budget.hpp"
#include "core/sys/blocking_call.hpp"
#include "core/wire/base64.hpp"
#include "fs/directory.hpp"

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

// What copyIntoStream moves per read: a FIFO or a terminal takes far less
// at a time, and the buffer stays below what the budget counts.
constexpr std::size_t kStreamCopyBytes = std::size_t{256} << 10;

// Whole groups of three bytes, so that only the last piece has padding; small
// enough to stay in the cache between its read and its encoding.
constexpr std::size_t kPieceBytes = 3 * (std::size_t{128} << 10);

// Makes room in t for the Base64 of `room` bytes, keeping the characters
// made so far; the bytes a large text adds to its reservation are taken
// without waiting.
void makeRoom(Base64Text& t, std::size_t room, std::size_t written) {
  const std::size_t bytes = base64::encodedSize(room);
  if (bytes >= kUnreservedBytes && bytes > t.memory.bytes()) largeBufferBudget().grow(t.memory, bytes - t.memory.bytes());
  if (written == 0) {
    t.text = ByteBuffer();  // never two texts at once when nothing is kept
    t.text.resize(bytes);
    return;
  }
  ByteBuffer larger(bytes);
  std::copy_n(t.text.data(), written, larger.data());
  t.text = std::move(larger);
}

}  // namespace

std::size_t textReservation(int fd) {
  const std::size_t room = initialCapacity(fd);
  if (room == kUnknownSizeStart) return 0;
  const std::size_t bytes = base64::encodedSize(room);
  return bytes >= kUnreservedBytes ? bytes : 0;
}

Result<Base64Text> readBoundedBase64(int fd, ReadCall read) {
  return readBoundedBase64(fd, largeBufferBudget().reserve(textReservation(fd)), read);
}

Result<Base64Text> readBoundedBase64(int fd, MemoryReservation reserved, ReadCall read) {
  // Sized again here: the offset or the file may have moved since the
  // reservation was made, and makeRoom adds what it lacks.
  std::size_t room = initialCapacity(fd);
  ByteBuffer piece(kPieceBytes);
  Base64Text out{ByteBuffer(), std::move(reserved)};
  makeRoom(out, room, 0);
  std::size_t filled = 0;   // bytes read
  std::size_t carried = 0;  // bytes at the front of piece not yet encoded (0 to 2)
  std::size_t written = 0;  // characters of out.text made
  while (filled < kReadAllowance) {
    if (filled == room) {
      // Longer than it said, or a source of unknown length that keeps
      // giving: twice the room, up to the allowance.
      room = std::min(room * 2, kReadAllowance);
      makeRoom(out, room, written);
    }
    ssize_t got = read(fd, piece.data() + carried, std::min(kPieceBytes - carried, room - filled));
    if (got < 0) {
      if (errno == EINTR && !blocking::stopping()) continue;
      return fail(fromSystemError(errno));
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
    const std::size_t available = carried + static_cast<std::size_t>(got);
    const std::size_t whole = available / 3 * 3;
    base64::encodeInto(piece.data(), whole, reinterpret_cast<char*>(out.text.data()) + written);
    written += whole / 3 * 4;
    carried = available - whole;
    std::copy_n(piece.data() + whole, carried, piece.data());
  }
  if (filled > kContentLimit) return fail(invalidArgument(kTooLarge));
  base64::encodeInto(piece.data(), carried, reinterpret_cast<char*>(out.text.data()) + written);
  written += base64::encodedSize(carried);
  out.text.resize(written);
  return out;
}

Result<void> writeEveryByte(int fd, const std::uint8_t* data, std::size_t size, WriteCall write) {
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
  UniqueFd fd;
  if (int error = openAt(AT_FDCWD, path, flags, fd, mode); error != 0) return fail(fromSystemError(error));
  return fd;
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

Result<void> copyIntoStream(int source, int destination) {
  ByteBuffer buffer(kStreamCopyBytes);
  for (;;) {
    ssize_t got = ::read(source, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(fromSystemError(errno));
    }
    if (got == 0) return {};
    if (auto written = writeEveryByte(destination, buffer.data(), static_cast<std::size_t>(got), writeUntilStop); !written)
      return written;
  }
}

}  // namespace korvel::fs
