#pragma once
// The vector kernels behind core/wire/base64.cpp. Each one works on whole steps at
// the front of its input and returns how much it consumed; the portable code
// finishes the rest, so the kernels never see padding or a short tail.
//
// An encoder step reads only in[0, n) and writes only the characters of the
// bytes it consumed (a multiple of 3). A decoder step is given body text only
// (whole groups with no "=") and an output with room for n / 4 * 3 bytes; it
// stops before the first step holding a character that is not a symbol, "="
// included, and leaves that step to the portable loop, which refuses the text.
#include <cstddef>
#include <cstdint>

namespace korvel::base64::simd {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KORVEL_BASE64_AVX2 1
// Whether the CPU has AVX2 and the system saves the YMM registers; asked of
// the CPU itself, so no compiler run-time support is needed.
bool cpuHasAvx2();
std::size_t encodeAvx2(const std::uint8_t* in, std::size_t n, char* out);
std::size_t decodeAvx2(const unsigned char* in, std::size_t n, std::uint8_t* out);
#endif

#if defined(__aarch64__) && defined(__ARM_NEON)
// NEON is part of every arm64 CPU, so this path is chosen when compiling.
#define KORVEL_BASE64_NEON 1
std::size_t encodeNeon(const std::uint8_t* in, std::size_t n, char* out);
std::size_t decodeNeon(const unsigned char* in, std::size_t n, std::uint8_t* out);
#endif

}  // namespace korvel::base64::simd
