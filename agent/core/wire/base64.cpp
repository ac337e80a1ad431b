#include "core/wire/base64.hpp"

#include <bit>
#include <cstring>

#include "core/wire/base64_simd.hpp"

// Large texts go through a vector kernel where there is one: AVX2 on x86-64
// CPUs that have it (every Intel Mac that runs macOS 13, most PCs since
// 2013), checked once at run time; NEON on every arm64 CPU, Apple silicon
// Macs included. Other CPUs, and the ends of every text, take the portable
// code below, which also gives every path its strictness: the kernels only
// ever see whole groups of symbols.

namespace korvel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two output characters: two lookups per three
// input bytes instead of four.
struct SymbolPairs {
  char text[4096][2];
};
constexpr SymbolPairs makePairs() {
  SymbolPairs pairs{};
  for (int v = 0; v < 4096; ++v) {
    pairs.text[v][0] = kAlphabet[v >> 6];
    pairs.text[v][1] = kAlphabet[v & 63];
  }
  return pairs;
}
constexpr SymbolPairs kPairs = makePairs();

// For each position in a group, every byte's 6-bit value already shifted to
// its place in the group's 24 bits, or kInvalid ("=" included). ORing the
// four lookups yields the group, and a single test of the top byte tells
// whether any of its characters was not a symbol.
constexpr std::uint32_t kInvalid = 0x01000000;
struct ShiftedValues {
  std::uint32_t at[4][256];
};
constexpr ShiftedValues makeShifted() {
  ShiftedValues table{};
  for (auto& position : table.at)
    for (auto& v : position) v = kInvalid;
  for (std::uint32_t i = 0; i < 64; ++i)
    for (int p = 0; p < 4; ++p) table.at[p][static_cast<unsigned char>(kAlphabet[i])] = i << (18 - 6 * p);
  return table;
}
constexpr ShiftedValues kShifted = makeShifted();

inline std::uint32_t group(const unsigned char* in) {
  return kShifted.at[0][in[0]] | kShifted.at[1][in[1]] | kShifted.at[2][in[2]] | kShifted.at[3][in[3]];
}

inline void putGroup(std::uint32_t v, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(v >> 16);
  out[1] = static_cast<std::uint8_t>(v >> 8);
  out[2] = static_cast<std::uint8_t>(v);
}

// Eight bytes as one big-endian number and back, whatever the host order.
inline std::uint64_t bigEndian(std::uint64_t x) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(x);
  return x;
}

inline void storeBigEndian(std::uint64_t x, std::uint8_t* out) {
  x = bigEndian(x);
  std::memcpy(out, &x, 8);
}

inline std::uint64_t loadBigEndian(const std::uint8_t* in) {
  std::uint64_t x;
  std::memcpy(&x, in, 8);
  return bigEndian(x);
}

inline void putPair(std::uint64_t v, char* out) { std::memcpy(out, kPairs.text[v & 0xFFF], 2); }

// The one vector path this build and this CPU can run, or portable.
Path fastest() {
#if defined(KORVEL_BASE64_NEON)
  return Path::neon;
#elif defined(KORVEL_BASE64_AVX2)
  static const Path path = simd::cpuHasAvx2() ? Path::avx2 : Path::portable;
  return path;
#else
  return Path::portable;
#endif
}

Path runnable(Path path) { return path == fastest() ? path : Path::portable; }

// Bytes consumed by whole vector steps at the front of data.
std::size_t encodeSteps(Path path, const std::uint8_t* data, std::size_t n, char* out) {
#ifdef KORVEL_BASE64_AVX2
  if (path == Path::avx2) return simd::encodeAvx2(data, n, out);
#endif
#ifdef KORVEL_BASE64_NEON
  if (path == Path::neon) return simd::encodeNeon(data, n, out);
#endif
  (void)path, (void)data, (void)n, (void)out;
  return 0;
}

// Characters decoded by whole vector steps at the front of a body.
std::size_t decodeSteps(Path path, const unsigned char* in, std::size_t n, std::uint8_t* out) {
#ifdef KORVEL_BASE64_AVX2
  if (path == Path::avx2) return simd::decodeAvx2(in, n, out);
#endif
#ifdef KORVEL_BASE64_NEON
  if (path == Path::neon) return simd::decodeNeon(in, n, out);
#endif
  (void)path, (void)in, (void)n, (void)out;
  return 0;
}

void encodeWith(Path path, const std::uint8_t* data, std::size_t n, char* out) {
  std::size_t i = encodeSteps(path, data, n, out);
  out += i / 3 * 4;

  // Six bytes per step from one eight-byte load, which may not pass the end
  // of data.
  for (; i + 8 <= n; i += 6, out += 8) {
    std::uint64_t x = loadBigEndian(data + i);
    putPair(x >> 52, out);
    putPair(x >> 40, out + 2);
    putPair(x >> 28, out + 4);
    putPair(x >> 16, out + 6);
  }
  for (; i + 3 <= n; i += 3, out += 4) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    putPair(v >> 12, out);
    putPair(v, out + 2);
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = '=';
  }
}

// The decoded length of a text whose length is a multiple of four and not 0.
std::size_t decodedSize(std::string_view text) {
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - padding;
}

// Decodes into o, which has room for decodedSize(text) bytes and may be the
// text itself: every step stores its bytes behind what it has read (groups
// of four characters become three bytes, and no store reaches past the
// characters that step has already loaded).
bool decodeInto(Path path, std::string_view text, std::uint8_t* o) {
  const std::size_t padding = text.size() / 4 * 3 - decodedSize(text);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Every group but the last is four symbols; "=" there is invalid. Bad
  // characters are collected in one flag and judged after the loop: a text
  // that is refused costs a full pass, a valid one no branch per group.
  const std::size_t body = text.size() / 4 - 1;
  std::uint32_t seen = 0;
  const std::size_t chars = decodeSteps(path, in, body * 4, o);
  std::size_t g = chars / 4;
  in += chars;
  o += chars / 4 * 3;
  // Two groups per step with one eight-byte store, whose last two bytes are
  // overwritten by the next step; at least one group of the body is left
  // for the loop below, so the store stays inside the buffer.
  for (; g + 3 <= body; g += 2, in += 8, o += 6) {
    std::uint32_t v = group(in), w = group(in + 4);
    seen |= v | w;
    storeBigEndian((std::uint64_t{v} << 40) | (std::uint64_t{w} << 16), o);
  }
  for (; g < body; ++g, in += 4, o += 3) {
    std::uint32_t v = group(in);
    seen |= v;
    putGroup(v, o);
  }
  if (seen & kInvalid) return false;

  // The last group: two to four symbols, then the padding.
  std::uint32_t a = kShifted.at[0][in[0]], b = kShifted.at[1][in[1]];
  std::uint32_t c = padding >= 2 ? 0 : kShifted.at[2][in[2]];
  std::uint32_t d = padding >= 1 ? 0 : kShifted.at[3][in[3]];
  std::uint32_t v = a | b | c | d;
  if (v & kInvalid) return false;
  // Surplus bits of the last symbol must be zero in canonical text.
  if (padding == 2 && (v & 0xFFFF) != 0) return false;
  if (padding == 1 && (v & 0xFF) != 0) return false;
  *o++ = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) *o++ = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) *o++ = static_cast<std::uint8_t>(v);
  return true;
}

std::optional<ByteBuffer> decodeWith(Path path, std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return ByteBuffer{};
  ByteBuffer out(decodedSize(text));
  if (!decodeInto(path, text, out.data())) return std::nullopt;
  return out;
}

std::optional<std::size_t> decodeInPlaceWith(Path path, char* text, std::size_t n) {
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return 0;
  const std::string_view view(text, n);
  const std::size_t size = decodedSize(view);
  if (!decodeInto(path, view, reinterpret_cast<std::uint8_t*>(text))) return std::nullopt;
  return size;
}

}  // namespace

const char* name(Path path) {
  switch (path) {
    case Path::portable: return "portable";
    case Path::avx2: return "avx2";
    case Path::neon: return "neon";
  }
  return "?";
}

std::span<const Path> paths() {
  static const Path fastestFirst[] = {fastest(), Path::portable};
  return {fastestFirst, fastest() == Path::portable ? 1u : 2u};
}

void encodeInto(const std::uint8_t* data, std::size_t n, char* out) { encodeWith(fastest(), data, n, out); }

void encodeInto(const std::uint8_t* data, std::size_t n, char* out, Path path) {
  encodeWith(runnable(path), data, n, out);
}

std::string encode(const std::uint8_t* data, std::size_t n) {
  std::string out(encodedSize(n), '\0');
  encodeInto(data, n, out.data());
  return out;
}

std::optional<ByteBuffer> decode(std::string_view text) { return decodeWith(fastest(), text); }

std::optional<ByteBuffer> decode(std::string_view text, Path path) { return decodeWith(runnable(path), text); }

std::optional<std::size_t> decodeInPlace(char* text, std::size_t n) { return decodeInPlaceWith(fastest(), text, n); }

std::optional<std::size_t> decodeInPlace(char* text, std::size_t n, Path path) {
  return decodeInPlaceWith(runnable(path), text, n);
}

}  // namespace korvel::base64
