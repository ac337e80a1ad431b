#pragma once
// What "readdir" reads of its request besides the path.
#include <cstdint>

#include "core/wire/arguments.hpp"

namespace korvel::fs {

// Entries one "readdir" answers with; also its default.
inline constexpr std::uint64_t kReaddirLimit = 100001;

// "limit": at most kReaddirLimit, which is also the default.
std::uint64_t readLimitArgument(const Request& request);

}  // namespace korvel::fs
