#include "fs/stat_record.hpp"

#include "platform/platform.hpp"

namespace korvel::fs {

Reply makeStatRecord(const struct stat& st) {
  const auto type = static_cast<std::uint32_t>(st.st_mode) & S_IFMT;
  const timespec mtime = platform::modificationTime(st);
  // Three IEEE double steps in a fixed order, each rounded once (the seconds
  // in milliseconds, the nanoseconds in milliseconds, their sum, as the
  // protocol states it): one timestamp always gives the same mtimeMs, bit for
  // bit, on Linux and macOS alike, so hosts may compare mtimeMs for equality.
  const double seconds = static_cast<double>(mtime.tv_sec) * 1000.0;
  const double nanos = static_cast<double>(mtime.tv_nsec) / 1000000.0;
  Reply record = Reply::object();
  record.set("dev", Reply::unsignedInteger(deviceIdentity(st)))
      .set("directory", type == S_IFDIR)
      .set("file", type == S_IFREG)
      .set("ino", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_ino)))
      .set("mode", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_mode) & 0xFFFF))
      .set("mtimeMs", Reply::number(nanos + seconds))
      .set("nlink", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_nlink)))
      .set("size", Reply::unsignedInteger(static_cast<std::uint64_t>(st.st_size)))
      .set("symlink", type == S_IFLNK);
  return record;
}

}  // namespace korvel::fs
