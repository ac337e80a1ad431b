#include "core/base64.hpp"

#include <array>
#include <cstring>

namespace korvel::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeReverse() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kReverse = makeReverse();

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

}  // namespace

void encodeInto(const std::uint8_t* data, std::size_t n, char* out) {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, out += 4) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    std::memcpy(out, kPairs.text[v >> 12], 2);
    std::memcpy(out + 2, kPairs.text[v & 0xFFF], 2);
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
  std::size_t groups = text.size() / 4;
  std::uint8_t* o = out.data();
  // Every group but the last is four symbols; "=" there maps to kInvalid.
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4) {
    std::uint32_t a = kReverse[in[0]], b = kReverse[in[1]], c = kReverse[in[2]], d = kReverse[in[3]];
    if ((a | b | c | d) & 0x80) return std::nullopt;
    std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *o++ = static_cast<std::uint8_t>(v >> 16);
    *o++ = static_cast<std::uint8_t>(v >> 8);
    *o++ = static_cast<std::uint8_t>(v);
  }
  std::uint32_t a = kReverse[in[0]], b = kReverse[in[1]];
  std::uint32_t c = padding >= 2 ? 0 : kReverse[in[2]];
  std::uint32_t d = padding >= 1 ? 0 : kReverse[in[3]];
  if ((a | b | c | d) & 0x80) return std::nullopt;
  std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  // Surplus bits of the last symbol must be zero in canonical text.
  if (padding == 2 && (b & 0x0F) != 0) return std::nullopt;
  if (padding == 1 && (c & 0x03) != 0) return std::nullopt;
  *o++ = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) *o++ = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) *o++ = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace korvel::base64
