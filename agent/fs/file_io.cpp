// The bounded whole-content read, the write-all loop and the opens under
// the whole-file and the handle methods.
#include "fs/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/memory/memory_budget.hpp"
#include "core/sys/blocking_call.hpp"
#include "core/wire/base64.hpp"
#include "fs/directory.hpp"

namespace korvel::fs {
namespace {

// First buffer for sources that do not tell their length (pipes, devices,
// files whose size reads as 0 like those under /proc).
constexpr std::size_t kUnknownSizeStart = std::size_t{64} << 10;

// The largest offset pread(2) takes.
constexpr std::uint64_t kLargestOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

// The most bytes a read of the range consumes: its length up to the limit,
// or, without one, the allowance that lets an overlong file be told apart.
std::size_t mostBytes(const ReadRange& range) {
  if (!range.length) return kReadAllowance;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*range.length, kContentLimit));
}

struct Sizing {
  std::size_t room;  // the first text holds the Base64 of this many bytes
  bool known;        // a regular file's remaining length, not a guess
  bool regular;
};

// The expected remaining length of a regular file plus one byte, so the
// common case is one read of everything and one read that sees end of file,
// in a buffer allocated once; never more than the range may consume.
Sizing initialSizing(int fd, const ReadRange& range) {
  const std::size_t most = mostBytes(range);
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const Sizing unknown{std::min(kUnknownSizeStart, most), false, regular};
  if (!regular || st.st_size <= 0) return unknown;
  std::uint64_t offset = 0;
  if (range.offset) {
    offset = *range.offset;
  } else if (off_t at = ::lseek(fd, 0, SEEK_CUR); at > 0) {
    offset = static_cast<std::uint64_t>(at);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (offset >= size) return unknown;
  const auto remaining = static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kReadAllowance));
  return Sizing{std::min(remaining + 1, most), true, true};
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
  if (bytes >= kUnreservedBytes && bytes > t.memory.bytes()) t.memory.grow(bytes - t.memory.bytes());
  if (written == 0) {
    t.text = ByteBuffer();  // never two texts at once when nothing is kept
    t.text.resize(bytes);
    return;
  }
  ByteBuffer larger(bytes);
  std::copy_n(t.text.data(), written, larger.data());
  t.text = std::move(larger);
}

// The loop under every read: read(buffer, size) is the next read(2) or
// pread(2) of the source. At most `most` bytes; without a length in the
// range, more than kContentLimit fails.
template <class Read>
Result<Base64Text> readText(Read read, const ReadRange& range, std::size_t room, MemoryReservation reserved) {
  const std::size_t most = mostBytes(range);
  ByteBuffer piece(kPieceBytes);
  Base64Text out{std::move(reserved), ByteBuffer()};
  makeRoom(out, room, 0);
  // Even a read of no bytes reports a descriptor that cannot be read.
  if (most == 0 && read(piece.data(), 0) < 0) return fail(fromSystemError(errno));
  std::size_t filled = 0;   // bytes read
  std::size_t carried = 0;  // bytes at the front of piece not yet encoded (0 to 2)
  std::size_t written = 0;  // characters of out.text made
  while (filled < most) {
    if (filled == room) {
      // Longer than it said, or a source of unknown length that keeps
      // giving: twice the room, up to what the read may consume.
      room = std::min(room * 2, most);
      makeRoom(out, room, written);
    }
    ssize_t got = read(piece.data() + carried, std::min(kPieceBytes - carried, room - filled));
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
  if (!range.length && filled > kContentLimit) return fail(invalidArgument(kTooLarge));
  base64::encodeInto(piece.data(), carried, reinterpret_cast<char*>(out.text.data()) + written);
  written += base64::encodedSize(carried);
  out.text.resize(written);
  return out;
}

}  // namespace

std::size_t textReservation(int fd, const ReadRange& range) {
  const Sizing sizing = initialSizing(fd, range);
  if (!sizing.known) return 0;
  const std::size_t bytes = base64::encodedSize(sizing.room);
  return bytes >= kUnreservedBytes ? bytes : 0;
}

Result<Base64Text> readBoundedBase64(int fd, MemoryBudget& budget, ReadCall read) {
  return readBoundedBase64(fd, budget.reserve(textReservation(fd)), read);
}

Result<Base64Text> readBoundedBase64(int fd, MemoryReservation reserved, ReadCall read) {
  // Sized again here: the offset or the file may have moved since the
  // reservation was made, and makeRoom adds what it lacks.
  const Sizing sizing = initialSizing(fd, {});
  return readText([&](void* buffer, std::size_t size) { return read(fd, buffer, size); }, {}, sizing.room,
                  std::move(reserved));
}

Result<Base64Text> readContentBase64(int fd, const ReadRange& range, MemoryReservation reserved) {
  if (range.offset && *range.offset > kLargestOffset) return fail(fromSystemError(EINVAL));
  const Sizing sizing = initialSizing(fd, range);
  if (!range.offset) {
    const ReadCall read = sizing.regular ? ::read : readUntilStop;
    return readText([&](void* buffer, std::size_t size) { return read(fd, buffer, size); }, range, sizing.room,
                    std::move(reserved));
  }
  auto at = static_cast<off_t>(*range.offset);
  auto readAt = [&](void* buffer, std::size_t size) {
    // Never past the largest offset, where pread(2) would refuse.
    size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kLargestOffset - static_cast<std::uint64_t>(at)));
    const ssize_t got = sizing.regular ? ::pread(fd, buffer, size, at)
                                       : blocking::call([&] { return ::pread(fd, buffer, size, at); });
    if (got > 0) at += got;
    return got;
  };
  return readText(readAt, range, sizing.room, std::move(reserved));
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

// O_NOCTTY: the agent often leads a session with no terminal (sshd runs it
// so), and on Linux the first terminal such a leader opens would otherwise
// become its controlling terminal, whose hang-up then signals the agent.
Result<UniqueFd> openFileUntilStop(const char* path, int flags, mode_t mode) {
  int fd = blocking::call([&] { return ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode); });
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
