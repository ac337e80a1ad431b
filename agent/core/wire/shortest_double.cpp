#include "core/wire/shortest_double.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel {
namespace {

// One digit more in the last place of text (digits and at most one '.'),
// carrying; returns the new length (a carry out of the first digit adds one).
std::size_t stepUp(char* text, std::size_t len) {
  for (std::size_t i = len; i-- > 0;) {
    if (text[i] == '.') continue;
    if (text[i] != '9') {
      ++text[i];
      return len;
    }
    text[i] = '0';
  }
  std::memmove(text + 1, text, len);
  text[0] = '1';
  return len + 1;
}

// One digit less in the last place of a text above zero, borrowing; a
// leading zero that the borrow leaves before more integer digits goes.
std::size_t stepDown(char* text, std::size_t len) {
  for (std::size_t i = len; i-- > 0;) {
    if (text[i] == '.') continue;
    if (text[i] != '0') {
      --text[i];
      break;
    }
    text[i] = '9';
  }
  if (len > 1 && text[0] == '0' && text[1] != '.') {
    std::memmove(text, text + 1, len - 1);
    return len - 1;
  }
  return len;
}

double readBack(const char* text) { return std::strtod(text, nullptr); }

// Room for any text the search tries: "0." and up to 341 fractional digits.
constexpr std::size_t kScratch = 360;

// Writes into text (kScratch chars) the text with `digits` fractional digits
// that reads back as v, the nearer if both neighbours of v do, and returns
// its length; 0 when none of that many digits does. v lies between the
// nearest such text and one neighbour, and any other text of that length
// lies farther away on the same side as one of those two, so reads back as v
// only if that one does.
std::size_t textWithDigits(double v, int digits, char* text) {
  const auto len = static_cast<std::size_t>(std::snprintf(text, kScratch - 1, "%.*f", digits, v));
  const double back = readBack(text);
  if (back == v) return len;
  const std::size_t otherLen = back < v ? stepUp(text, len) : stepDown(text, len);
  text[otherLen] = '\0';
  return readBack(text) == v ? otherLen : 0;
}

// The fast way for a v whose text needs few digits: m / 10^digits, m an
// integer below 2^53, reads back as exactly m / 10^digits computed in
// floating point, since both operands are exact and the division rounds
// correctly. Returns the length written to out, 0 where this way cannot
// decide (digits too many for it, or two texts that read back as v).
std::size_t fewDigits(double v, char* out) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  double scale = 1;
  for (int digits = 0; digits <= 22 && v * scale < kExact; ++digits, scale *= 10) {
    const double product = v * scale;
    // product is within one of v * 10^digits, and a text that reads back
    // as v within one of that again.
    // Only an m up to 2^53 is exact.
    const auto low = static_cast<std::int64_t>(std::floor(product)) - 1;
    std::int64_t found = -1;
    int count = 0;
    for (std::int64_t m = low < 0 ? 0 : low; m <= low + 3 && m <= std::int64_t{1} << 53; ++m)
      if (static_cast<double>(m) / scale == v) found = m, ++count;
    if (count > 1) return 0;
    if (count == 0) continue;
    char text[24];
    auto len = static_cast<std::size_t>(std::snprintf(text, sizeof text, "%lld", static_cast<long long>(found)));
    if (digits == 0) {
      std::memcpy(out, text, len);
      return len;
    }
    const auto fraction = static_cast<std::size_t>(digits);
    std::size_t n = 0;
    if (len <= fraction) {
      out[n++] = '0';
      out[n++] = '.';
      for (std::size_t i = len; i < fraction; ++i) out[n++] = '0';
      std::memcpy(out + n, text, len);
      return n + len;
    }
    std::memcpy(out, text, len - fraction);
    n = len - fraction;
    out[n++] = '.';
    std::memcpy(out + n, text + len - fraction, fraction);
    return n + fraction;
  }
  return 0;
}

}  // namespace

std::size_t formatShortestFixed(double v, char* out) {
  std::size_t sign = 0;
  if (std::signbit(v)) {
    out[sign++] = '-';
    v = -v;
  }
  if (v == 0) {
    out[sign] = '0';
    return sign + 1;
  }
  if (std::size_t len = fewDigits(v, out + sign)) return sign + len;
  // A text with digits fractional digits that reads back as v means one
  // with more does too (the same with zeros appended), so the fewest are
  // found by halving. Seventeen significant digits always read back; log10
  // may be one off, hence the margins.
  const int exponent = static_cast<int>(std::floor(std::log10(v)));
  int low = std::max(0, -exponent - 1);
  int high = std::min(341, std::max(low, 17 - exponent));
  char text[kScratch];
  while (low < high) {
    const int middle = low + (high - low) / 2;
    if (textWithDigits(v, middle, text) != 0)
      high = middle;
    else
      low = middle + 1;
  }
  const std::size_t len = textWithDigits(v, low, text);
  std::memcpy(out + sign, text, len);
  return sign + len;
}

}  // namespace korvel
