// The NEON kernels. Structure loads and stores split 3 bytes or 4 characters
// per group across registers and join them again, so a step works on 16
// groups with plain per-byte shifts and 64-entry table lookups.
#include "core/wire/base64_simd.hpp"

#ifdef KORVEL_BASE64_NEON
#include <arm_neon.h>

#include <array>

namespace korvel::base64::simd {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of every 7-bit character, 0xFF for those that are not symbols.
constexpr std::array<std::uint8_t, 128> makeValues() {
  std::array<std::uint8_t, 128> values{};
  for (auto& v : values) v = 0xFF;
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
alignas(16) constexpr std::array<std::uint8_t, 128> kValues = makeValues();

uint8x16x4_t table(const std::uint8_t* at) {
  return {{vld1q_u8(at), vld1q_u8(at + 16), vld1q_u8(at + 32), vld1q_u8(at + 48)}};
}

}  // namespace

std::size_t encodeNeon(const std::uint8_t* in, std::size_t n, char* out) {
  const uint8x16x4_t alphabet = table(reinterpret_cast<const std::uint8_t*>(kAlphabet));
  const uint8x16_t low6 = vdupq_n_u8(63);
  std::size_t done = 0;
  for (; n - done >= 48; done += 48, out += 64) {
    const uint8x16x3_t b = vld3q_u8(in + done);
    uint8x16x4_t text;
    text.val[0] = vqtbl4q_u8(alphabet, vshrq_n_u8(b.val[0], 2));
    text.val[1] = vqtbl4q_u8(alphabet, vandq_u8(vorrq_u8(vshlq_n_u8(b.val[0], 4), vshrq_n_u8(b.val[1], 4)), low6));
    text.val[2] = vqtbl4q_u8(alphabet, vandq_u8(vorrq_u8(vshlq_n_u8(b.val[1], 2), vshrq_n_u8(b.val[2], 6)), low6));
    text.val[3] = vqtbl4q_u8(alphabet, vandq_u8(b.val[2], low6));
    vst4q_u8(reinterpret_cast<std::uint8_t*>(out), text);
  }
  return done;
}

// A character's value comes from the first half of the table, or for 64..127
// from the second; both lookups give 0 for bytes from 0x80 up, so those are
// caught by their own top bit, as the table's 0xFF marks the other
// non-symbols.
std::size_t decodeNeon(const unsigned char* in, std::size_t n, std::uint8_t* out) {
  const uint8x16x4_t first = table(kValues.data());
  const uint8x16x4_t second = table(kValues.data() + 64);
  const uint8x16_t half = vdupq_n_u8(64);
  std::size_t done = 0;
  for (; n - done >= 64; done += 64, out += 48) {
    // Written out four times: g++ keeps a loop over the registers of a
    // structure load in memory.
    const uint8x16x4_t text = vld4q_u8(in + done);
    const uint8x16_t a = vqtbx4q_u8(vqtbl4q_u8(first, text.val[0]), second, vsubq_u8(text.val[0], half));
    const uint8x16_t b = vqtbx4q_u8(vqtbl4q_u8(first, text.val[1]), second, vsubq_u8(text.val[1], half));
    const uint8x16_t c = vqtbx4q_u8(vqtbl4q_u8(first, text.val[2]), second, vsubq_u8(text.val[2], half));
    const uint8x16_t d = vqtbx4q_u8(vqtbl4q_u8(first, text.val[3]), second, vsubq_u8(text.val[3], half));
    const uint8x16_t values = vorrq_u8(vorrq_u8(a, b), vorrq_u8(c, d));
    const uint8x16_t chars = vorrq_u8(vorrq_u8(text.val[0], text.val[1]), vorrq_u8(text.val[2], text.val[3]));
    if (vmaxvq_u8(vorrq_u8(values, chars)) & 0x80) break;
    uint8x16x3_t bytes;
    bytes.val[0] = vorrq_u8(vshlq_n_u8(a, 2), vshrq_n_u8(b, 4));
    bytes.val[1] = vorrq_u8(vshlq_n_u8(b, 4), vshrq_n_u8(c, 2));
    bytes.val[2] = vorrq_u8(vshlq_n_u8(c, 6), d);
    vst3q_u8(out, bytes);
  }
  return done;
}

}  // namespace korvel::base64::simd
#endif
