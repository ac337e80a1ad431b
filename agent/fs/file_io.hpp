#pragma once
// The byte-moving procedures shared by the whole-file methods and the handle
// methods: the bounded whole-content read (as Base64 text) and the write-all
// loop, plus an open that survives signals.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/memory/byte_buffer.hpp"
#include "core/memory/memory_budget.hpp"
#include "core/sys/agent_error.hpp"
#include "core/sys/limits.hpp"
#include "core/sys/unique_fd.hpp"
#include "core/wire/reply.hpp"

namespace korvel::fs {

// No read consumes more than this from a descriptor, so an endless source
// costs one limit's worth of reading before it is refused.
inline constexpr std::size_t kReadAllowance = kContentLimit + 1;
// The most bytes one write call is handed (what both systems accept).
inline constexpr std::size_t kWriteChunk = 2147483647;

inline constexpr std::string_view kTooLarge = "File exceeds the 64 MiB limit";
inline constexpr std::string_view kShortWrite = "failed to write whole buffer";

// The system calls the two loops make, replaceable so tests can make a
// descriptor misbehave (EINTR, short or empty writes) at will, and so the
// handle methods can pass calls that give up when the agent stops.
using ReadCall = ssize_t (*)(int, void*, std::size_t);
using WriteCall = ssize_t (*)(int, const void*, std::size_t);

// Reads from fd's offset to end of file and hands the bytes back as their
// Base64 text; fails above kContentLimit. The descriptor stays open and its
// offset stands after the bytes consumed. EINTR is retried, except from a
// call that was cut short because the agent is stopping (the ...UntilStop
// calls below). The text is made while reading: each piece is encoded while
// it is still in the cache, and the reply is then only copied out. The text
// of a regular file's remaining bytes is reserved from the large-buffer
// budget before it is allocated, in one step (the request may wait there:
// the caller holds no lock and no other reservation); the first overload
// reserves textReservation(fd) from budget itself, the second is handed
// what the caller reserved before it took a handle's lock, and grows from
// the budget that made it. Past that, the text grows only for bytes that
// have been read, and that growth never waits: a source that tells no
// length (a pipe, a FIFO, a device) holds the budget only for what it
// delivered, so one that blocks holds up nobody else.
Result<Base64Text> readBoundedBase64(int fd, MemoryBudget& budget, ReadCall read = ::read);
Result<Base64Text> readBoundedBase64(int fd, MemoryReservation reserved, ReadCall read);

// Which bytes of a descriptor a read takes ("offset" and "length" of
// "handle-readFile"). Without an offset it starts at the descriptor's offset
// and moves it past what it read; with one it reads with pread(2) from
// there and leaves the descriptor's offset where it was. Without a length it
// reads to end of file under the limit; with one it reads at most that
// many bytes and never fails for size (kContentLimit is its ceiling).
struct ReadRange {
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
};

// The read of the methods: readBoundedBase64 of the given range, with
// the calls chosen by the source. A regular file never waits, so it is read
// directly; anything else (a FIFO, a device) through the calls that give up
// when the agent stops. An offset above the largest a file can have fails
// as pread(2) fails for a negative one (EINVAL, answered "EIO"); one at or
// past end of file reads "".
Result<Base64Text> readContentBase64(int fd, const ReadRange& range, MemoryReservation reserved);

// What a read of fd's content (from its offset, or the range's) reserves up
// front: the text of a regular file's remaining bytes (at most the range's
// length), or 0 below kUnreservedBytes or when the source tells no length.
// Never waits: a short step on the descriptor.
std::size_t textReservation(int fd, const ReadRange& range = {});

// Writes every byte at fd's offset (or the end, for O_APPEND), continuing
// short writes and retrying EINTR but for a stop; the first failure is the
// answer. The descriptor stays open.
Result<void> writeEveryByte(int fd, const std::uint8_t* data, std::size_t size, WriteCall write = ::write);

// open(2) repeated while a signal interrupts it.
Result<UniqueFd> openFile(const char* path, int flags, mode_t mode = 0);

// The same calls for the handle methods: on a FIFO or a device they may wait
// without end, so once the agent stops they are cut short and fail with
// EINTR (core/sys/blocking_call.hpp). On a regular file they run to their end.
Result<UniqueFd> openFileUntilStop(const char* path, int flags, mode_t mode = 0);
ssize_t readUntilStop(int fd, void* buffer, std::size_t size);
ssize_t writeUntilStop(int fd, const void* data, std::size_t size);

// Copies the regular file source, from its offset to its end, into
// destination, a FIFO, pipe or device that may take its bytes without end:
// its writes are writeUntilStop's.
Result<void> copyIntoStream(int source, int destination);

}  // namespace korvel::fs
