// The AVX2 kernels, built for that instruction set function by function so
// that the rest of the program still runs on any x86-64 CPU; core/wire/base64.cpp
// calls them only once cpuHasAvx2() has said yes.
#include "core/wire/base64_simd.hpp"

#ifdef KORVEL_BASE64_AVX2
#include <cpuid.h>
#include <immintrin.h>

namespace korvel::base64::simd {

bool cpuHasAvx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kOsxsave = 1u << 27, kAvx = 1u << 28;
  if ((c & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;
  // XCR0 bits 1 and 2: the system saves the XMM and YMM registers on a
  // context switch. Without them a CPU that has AVX2 must not use it. The
  // instruction is spelled out because its intrinsic needs the xsave target.
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  (void)xcr0High;
  if ((xcr0 & 0x6) != 0x6) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 5)) != 0;
}

// 24 bytes to 32 characters per step. Each 128-bit lane takes 12 bytes, and
// each 32-bit element of it one group of three, spread as bytes 1 0 2 1 so
// that two multiplies move the four 6-bit values to a byte each. A value
// becomes its character by adding an offset chosen by its range: values
// 52..63 map to classes 1..12 by saturating subtraction, values below 26 to
// class 13, 26..51 stay in class 0.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const std::uint8_t* in, std::size_t n, char* out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0, 2, 1, 4, 3, 5, 4,
                                          7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i firstThird = _mm256_set1_epi32(0x0FC0FC00);
  const __m256i firstThirdShift = _mm256_set1_epi32(0x04000040);
  const __m256i secondFourth = _mm256_set1_epi32(0x003F03F0);
  const __m256i secondFourthShift = _mm256_set1_epi32(0x01000010);
  const __m256i above51 = _mm256_set1_epi8(51);
  const __m256i below26 = _mm256_set1_epi8(26);
  const __m256i upperClass = _mm256_set1_epi8(13);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0, 'a' - 26, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A',
                       0, 0);
  std::size_t done = 0;
  // The second lane's 16-byte load reads 4 bytes past its 12.
  for (; n - done >= 28; done += 24, out += 32) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, firstThird), firstThirdShift);
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, secondFourth), secondFourthShift);
    const __m256i values = _mm256_or_si256(ac, bd);
    const __m256i classes = _mm256_or_si256(_mm256_subs_epu8(values, above51),
                                            _mm256_and_si256(_mm256_cmpgt_epi8(below26, values), upperClass));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, classes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
  }
  return done;
}

// 32 symbols to 24 bytes per step. Each character's class comes from two
// 16-entry tables indexed by its low and its high nibble: their AND is zero
// exactly for the 64 symbols (bytes from 0x80 up have a high nibble whose
// entry meets every low entry). The value is the character plus an offset
// chosen by the high nibble, "/" (the only symbol sharing its high nibble
// with "+" and with non-symbols) moved to an entry of its own.
__attribute__((target("avx2"))) std::size_t decodeAvx2(const unsigned char* in, std::size_t n, std::uint8_t* out) {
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
  // Each step stores 28 bytes, the last four overwritten by what follows, so
  // eight characters (six bytes of room) stay behind the last step.
  for (; n - done >= 32 + 8; done += 32, out += 24) {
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

}  // namespace korvel::base64::simd
#endif
