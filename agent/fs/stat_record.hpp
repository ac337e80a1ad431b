#pragma once
// StatRecord, the agent's one JSON description of file metadata ("stat",
// "lstat", "handle-stat"), and the device number as the wire writes it,
// which "installDirectory" compares against.
#include <sys/stat.h>

#include <cstdint>

#include "core/wire/reply.hpp"

namespace korvel::fs {

// The device number as "dev" carries it. macOS's dev_t is a signed 32-bit
// value, widened with its sign; Linux's is an unsigned 64-bit value, kept as
// it is. The one expression gives both.
inline std::uint64_t deviceIdentity(const struct stat& st) noexcept {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(st.st_dev));
}

// The nine members "dev", "directory", "file", "ino", "mode", "mtimeMs",
// "nlink", "size", "symlink". Cannot fail.
Reply makeStatRecord(const struct stat& st);

}  // namespace korvel::fs
