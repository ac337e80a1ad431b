#include "core/base64.hpp"

#include <bit>
#include <cstring>

// On x86-64 the decoder has a second, 32-characters-per-step path for CPUs
// with AVX2 (every Mac that runs macOS 13 and most PCs since 2013), chosen
// at run time; every other CPU, and the ends of every text, take the
// portable path.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
#define KORVEL_BASE64_AVX2 1
#endif

namespace korvel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two output characters: two lookups per three
// input bytes instead of four, which roughly halves the cost of encoding a
// large file reply.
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

#ifdef KORVEL_BASE64_AVX2
// Decodes whole steps of 32 symbols into 24 bytes while at least `reserve`
// characters stay behind the step (each step stores 28 bytes, the last four
// overwritten by what follows). Stops before the first step holding a
// character that is not a symbol, "=" included, and leaves that step to the
// portable loop, which refuses the text. Returns the characters decoded.
//
// Each character's class comes from two 16-entry tables indexed by its low
// and its high nibble: their AND is zero exactly for the 64 symbols (bytes
// from 0x80 up have a high nibble whose entry meets every low entry). The
// value is the character plus an offset chosen by the high nibble, "/" (the
// only symbol sharing its high nibble with "+" and with non-symbols) moved
// to an entry of its own.
__attribute__((target("avx2"))) std::size_t decodeSteps(const unsigned char* in, std::size_t n, std::size_t reserve,
                                                        std::uint8_t* out) {
  const __m256i classLow = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                            0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                            0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i classHigh = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                           -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Symbol pairs to 12-bit values, then pairs of those to 24 bits per group.
  const __m256i pairWeights = _mm256_set1_epi32(0x01400140);
  const __m256i groupWeights = _mm256_set1_epi32(0x00011000);
  // The three bytes of each 32-bit group, most significant first.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                         10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  for (; n - done >= 32 + reserve; done += 32, out += 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(classLow, low), _mm256_shuffle_epi8(classHigh, high))) break;
    const __m256i offset = _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, _mm256_cmpeq_epi8(text, slash)));
    const __m256i values = _mm256_add_epi8(text, offset);
    const __m256i groups = _mm256_madd_epi16(_mm256_maddubs_epi16(values, pairWeights), groupWeights);
    const __m256i bytes = _mm256_shuffle_epi8(groups, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 12), _mm256_extracti128_si256(bytes, 1));
  }
  return done;
}

// Asked of the CPU directly rather than through __builtin_cpu_supports, whose
// table lives in a compiler runtime that not every toolchain links (the
// static and the macOS builds have none). AVX2 is usable only where the CPU
// has it and the system saves the 256-bit registers across switches.
bool cpuHasAvx2() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  constexpr unsigned kOsSavesState = 1u << 27, kAvx = 1u << 28;
  if ((ecx & (kOsSavesState | kAvx)) != (kOsSavesState | kAvx)) return false;
  unsigned low = 0, high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  constexpr unsigned kSseAndAvxState = 0x6;
  if ((low & kSseAndAvxState) != kSseAndAvxState) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 5)) != 0;
}

bool hasAvx2() {
  static const bool has = cpuHasAvx2();
  return has;
}
#endif

}  // namespace

void encodeInto(const std::uint8_t* data, std::size_t n, char* out) {
  std::size_t i = 0;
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

std::string encode(const std::uint8_t* data, std::size_t n) {
  std::string out(encodedSize(n), '\0');
  encodeInto(data, n, out.data());
  return out;
}

std::optional<ByteBuffer> decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return ByteBuffer{};
  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  ByteBuffer out(text.size() / 4 * 3 - padding);

  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  // Every group but the last is four symbols; "=" there is invalid. Bad
  // characters are collected in one flag and judged after the loop: a text
  // that is refused costs a full pass, a valid one no branch per group.
  const std::size_t body = text.size() / 4 - 1;
  std::uint32_t seen = 0;
  std::size_t g = 0;
#ifdef KORVEL_BASE64_AVX2
  // Eight characters stay behind the last step: six bytes, room for the
  // four the step's second store writes past its 24.
  if (hasAvx2()) {
    std::size_t chars = decodeSteps(in, body * 4, 8, o);
    g = chars / 4;
    in += chars;
    o += chars / 4 * 3;
  }
#endif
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
  if (seen & kInvalid) return std::nullopt;

  // The last group: two to four symbols, then the padding.
  std::uint32_t a = kShifted.at[0][in[0]], b = kShifted.at[1][in[1]];
  std::uint32_t c = padding >= 2 ? 0 : kShifted.at[2][in[2]];
  std::uint32_t d = padding >= 1 ? 0 : kShifted.at[3][in[3]];
  std::uint32_t v = a | b | c | d;
  if (v & kInvalid) return std::nullopt;
  // Surplus bits of the last symbol must be zero in canonical text.
  if (padding == 2 && (v & 0xFFFF) != 0) return std::nullopt;
  if (padding == 1 && (v & 0xFF) != 0) return std::nullopt;
  *o++ = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) *o++ = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) *o++ = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace korvel::base64
