#pragma once
// RFC 4648 Base64, standard alphabet, "=" padding. The decoder accepts only
// the canonical form: whole groups, padding only at the end, zero surplus
// bits, no other characters. Every text the encoder writes decodes again.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/memory/byte_buffer.hpp"

namespace korvel::base64 {

constexpr std::size_t encodedSize(std::size_t n) { return (n + 2) / 3 * 4; }

// Encodes n bytes into out, which has room for encodedSize(n) characters.
// Callers stream large payloads by encoding whole groups of 3 bytes at a time.
void encodeInto(const std::uint8_t* data, std::size_t n, char* out);

std::string encode(const std::uint8_t* data, std::size_t n);

// One pass into one buffer sized before decoding; nullopt for any text that
// is not canonical Base64.
std::optional<ByteBuffer> decode(std::string_view text);

// Decodes the n characters at text over themselves: the bytes take the
// front of the same memory, so a long text needs no second buffer. Returns
// their count, or nullopt for a text that is not canonical Base64, after
// which the characters are left in no particular state.
std::optional<std::size_t> decodeInPlace(char* text, std::size_t n);

// The code paths behind the functions above. Every path writes the same text
// and accepts exactly the same texts; tests and benchmarks name one to
// compare it with the portable one.
enum class Path { portable, avx2, neon };
const char* name(Path path);

// The paths this CPU runs, the one the functions above take first. A path not
// among them is never run: asking for it runs the portable one.
std::span<const Path> paths();

void encodeInto(const std::uint8_t* data, std::size_t n, char* out, Path path);
std::optional<ByteBuffer> decode(std::string_view text, Path path);
std::optional<std::size_t> decodeInPlace(char* text, std::size_t n, Path path);

}  // namespace korvel::base64
