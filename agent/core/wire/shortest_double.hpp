#pragma once
// The shortest positional text of a double (no exponent) that reads back as
// the same value; of several that short, the closest to it. That is what
// std::to_chars(first, last, v, std::chars_format::fixed) writes, which
// Apple's libc++ offers only from macOS 13.3 on, while the agent runs on
// macOS 13.0. The text has the fewest fractional digits of any that reads
// back as v: for a few digits found with integer arithmetic, else with the C
// library's correctly rounded printf and strtod. About 0.1 to 1.5 µs a
// value, against 0.1 for to_chars: json_writer takes it only when built
// for a macOS older than 13.3, as the release agents for macOS are.
#include <cstddef>

namespace korvel {

// Room for any finite double: 309 integer digits of the largest, or "0." and
// 324 fractional digits of the smallest, and a sign.
inline constexpr std::size_t kShortestFixedCapacity = 330;

// Writes v, which must be finite, into out (kShortestFixedCapacity chars);
// returns the length. No terminating NUL.
std::size_t formatShortestFixed(double v, char* out);

}  // namespace korvel
