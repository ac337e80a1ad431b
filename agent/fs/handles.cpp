// "open" and the handle methods. Routing has already taken the handle's own
// lock and found its descriptor for the "handle-" methods; "open" holds a
// place in the table over its open(2), so the capacity test and the insertion
// cannot be overtaken, while the table itself stays free for the others.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "fs/file_io.hpp"
#include "fs/fs_methods.hpp"
#include "fs/stat_record.hpp"
#include "platform/platform.hpp"

namespace korvel::fs {
namespace {

constexpr std::string_view kNoAccess = "must specify at least one of read, write, or append access";
constexpr std::string_view kCreateNeedsWrite = "creating or truncating a file requires write or append access";

struct OpenOptions {
  bool read, write, append, create, createNew, truncate, noFollow, nonBlock;
  mode_t mode;
};

OpenOptions readOpenOptions(const Request& request) {
  return OpenOptions{
      .read = readFlagArgument(request, "read"),
      .write = readFlagArgument(request, "write"),
      .append = readFlagArgument(request, "append"),
      .create = readFlagArgument(request, "create"),
      .createNew = readFlagArgument(request, "createNew"),
      .truncate = readFlagArgument(request, "truncate"),
      .noFollow = readFlagArgument(request, "noFollow"),
      .nonBlock = readFlagArgument(request, "nonBlock"),
      .mode = static_cast<mode_t>(readModeArgument(request, 0666)),
  };
}

// The open(2) flags, or the message of a combination that is refused before
// any system call.
Result<int> openFlags(const OpenOptions& o) {
  const bool creates = o.create || o.createNew || o.truncate;
  if (!o.read && !o.write && !o.append) return fail(ioError(creates ? kCreateNeedsWrite : kNoAccess));
  if (!o.write && !o.append && creates) return fail(ioError(kCreateNeedsWrite));
  if (o.append && o.truncate && !o.createNew) return fail(ioError(kCreateNeedsWrite));

  int flags = 0;
  if (o.append)
    flags = (o.read ? O_RDWR : O_WRONLY) | O_APPEND;
  else if (o.read && o.write)
    flags = O_RDWR;
  else
    flags = o.write ? O_WRONLY : O_RDONLY;

  if (o.createNew)
    flags |= O_CREAT | O_EXCL;
  else
    flags |= (o.create ? O_CREAT : 0) | (o.truncate ? O_TRUNC : 0);
  if (o.noFollow) flags |= O_NOFOLLOW;
  if (o.nonBlock) flags |= O_NONBLOCK;
  return flags;
}

}  // namespace

Outcome open(const Request& request, const std::string& path, FileHandleTable& handles, SequenceCounter& sequence) {
  const OpenOptions options = readOpenOptions(request);
  // The capacity is tested before anything else touches the path, so a full
  // table answers the same whatever the path names.
  auto id = handles.add(sequence, [&]() -> Result<UniqueFd> {
    auto flags = openFlags(options);
    if (!flags) return fail(std::move(flags.error()));
    return openFileUntilStop(path.c_str(), *flags, options.mode);
  });
  if (!id) return fail(std::move(id.error()));
  return Reply::unsignedInteger(*id);
}

Outcome handleStat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fromSystemError(errno));
  return makeStatRecord(st);
}

Outcome handleSync(int fd) {
  if (int error = platform::fullSync(fd); error != 0) return fail(fromSystemError(error));
  return Reply(nullptr);
}

ReadRange readRangeArguments(const Request& request) {
  return ReadRange{.offset = unsignedMember(request, "offset"), .length = unsignedMember(request, "length")};
}

MemoryReservation reserveHandleRead(FileHandleTable& handles, std::uint64_t id, const ReadRange& range,
                                    MemoryBudget& budget) {
  // Sized under the table's lock (an fstat and an lseek), waited for
  // without any lock; a handle closed meanwhile reserves nothing.
  const auto bytes = handles.withDescriptor(id, [&](int fd) { return textReservation(fd, range); });
  return budget.reserve(bytes.value_or(0));
}

Outcome handleReadFile(int fd, const ReadRange& range, MemoryReservation reserved) {
  auto text = readContentBase64(fd, range, std::move(reserved));
  if (!text) return fail(std::move(text.error()));
  return Reply::base64(std::move(*text));
}

Outcome handleWriteFile(Request& request, std::span<char> dataInLine, int fd) {
  auto data = decodeBase64ArgumentInPlace(request, "data", dataInLine);
  if (!data) return fail(std::move(data.error()));
  auto written = writeEveryByte(fd, data->data(), data->size(), writeUntilStop);
  if (!written) return fail(std::move(written.error()));
  return Reply(nullptr);
}

}  // namespace korvel::fs
