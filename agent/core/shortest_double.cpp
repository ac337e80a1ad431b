#include "core/shortest_double.hpp"

#include <algorithm>
#include <cmath>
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
  // Below one, no text with fewer fractional digits than the first nonzero
  // one needs can read back as v; start one earlier in case log10 rounds.
  int digits = 0;
  if (v < 1) digits = std::max(0, -static_cast<int>(std::floor(std::log10(v))) - 1);
  // Two spare characters: a carry of stepUp and the NUL.
  char text[kShortestFixedCapacity + 2];
  char other[kShortestFixedCapacity + 2];
  auto emit = [&](const char* chosen, std::size_t len) {
    std::memcpy(out + sign, chosen, len);
    return sign + len;
  };
  for (;; ++digits) {
    // The nearest text with that many fractional digits; v lies between it
    // and one neighbour, and any other text of that length lies farther
    // away on the same side as one of those two, so reads back as v only if
    // that one does.
    const auto len = static_cast<std::size_t>(std::snprintf(text, sizeof text - 1, "%.*f", digits, v));
    const double back = readBack(text);
    if (back == v) return emit(text, len);
    std::memcpy(other, text, len + 1);
    const std::size_t otherLen = back < v ? stepUp(other, len) : stepDown(other, len);
    other[otherLen] = '\0';
    if (readBack(other) == v) return emit(other, otherLen);
  }
}

}  // namespace korvel
