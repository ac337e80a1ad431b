#pragma once
// The bounds of a git run.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvel::git {

// Arguments of one git run, and the range of its "maxOutputBytes" (standard
// output and standard error together); the top of the range is the default.
inline constexpr std::size_t kMaxGitArguments = 4096;
inline constexpr std::uint64_t kMinOutputLimit = 1024;
inline constexpr std::uint64_t kMaxOutputLimit = 67108864;  // 64 MiB

// The pause between two looks of a git run's supervisor at its cancel flag,
// its overflow and git's exit; the wait ends early when git exits.
inline constexpr std::chrono::milliseconds kPollPeriod{10};
// How long a git run's output stream may stay open once git has been
// collected: then only a descendant that left git's process group holds it.
inline constexpr std::chrono::milliseconds kDrainGrace{2000};

}  // namespace korvel::git
