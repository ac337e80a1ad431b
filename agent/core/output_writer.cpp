#include "core/output_writer.hpp"

#include <unistd.h>

#include <cerrno>

#include "core/json_writer.hpp"

namespace korvel {

void OutputWriter::writeAll(const char* data, std::size_t n) {
  // Once a write of a line failed the rest of that line is skipped, so a
  // closed pipe costs one failed call per line, not one per chunk.
  while (n > 0 && !broken_) {
    ssize_t w = ::write(fd_, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The host may have handed us a non-blocking descriptor, whose flags
      // are not ours to change: a full pipe is waited out like a blocking
      // write would, and only a real failure drops the rest of the line.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ != nullptr && wait_(fd_, true) == 0) continue;
      broken_ = true;
    } else if (w == 0) {
      broken_ = true;
    } else {
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }
}

WriteStatus OutputWriter::writeLine(Reply value) {
  std::lock_guard<std::mutex> guard(lock_);
  json::sortKeys(value);
  if (json::serializedSize(value) > kMaxLineBytes) return WriteStatus::tooLarge;
  broken_ = false;
  json::writeTo(value, [this](std::string_view piece) { writeAll(piece.data(), piece.size()); });
  writeAll("\n", 1);
  return WriteStatus::written;
}

}  // namespace korvel
