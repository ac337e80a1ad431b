// The writer's own shortest positional formatter gives, for every double,
// exactly what std::to_chars writes in fixed notation, wherever the C++
// library has that call to compare with.
#include "core/wire/shortest_double.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace korvel {
namespace {

std::string ours(double v) {
  char out[kShortestFixedCapacity];
  return std::string(out, formatShortestFixed(v, out));
}

// Built for a macOS older than 13.3, Apple's libc++ has no to_chars of a
// double to compare with, which is why the agent has its own.
#if defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ < 130300
constexpr bool kLibraryFormats = false;
std::string library(double) { return {}; }
#else
constexpr bool kLibraryFormats = true;
std::string library(double v) {
  char out[kShortestFixedCapacity];
  auto r = std::to_chars(out, out + sizeof out, v, std::chars_format::fixed);
  return std::string(out, r.ptr);
}
#endif

// Compares both on v and -v; returns the number of differences and reports
// the first few.
int compare(const std::vector<double>& values) {
  int differences = 0;
  for (double value : values) {
    for (double v : {value, -value}) {
      if (!std::isfinite(v)) continue;
      const std::string a = ours(v), b = library(v);
      if (a != b && ++differences <= 5) ADD_FAILURE() << "ours " << a << ", to_chars " << b;
    }
  }
  return differences;
}

TEST(ShortestDouble, TheValuesThatMatterMost) {
  EXPECT_EQ(ours(0.0), "0");
  EXPECT_EQ(ours(-0.0), "-0");
  EXPECT_EQ(ours(0.1), "0.1");
  EXPECT_EQ(ours(1797810392874.809), "1797810392874.809");
  EXPECT_EQ(ours(1e23), "99999999999999991611392");
  EXPECT_EQ(ours(5e-324), "0." + std::string(323, '0') + "5");
  EXPECT_EQ(ours(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(ShortestDouble, EdgesAgreeWithToChars) {
  if (!kLibraryFormats) GTEST_SKIP() << "this C++ library has no to_chars of a double";
  std::vector<double> values = {std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::epsilon()};
  // Powers of two and ten and their neighbours: where the gap to the next
  // double changes, and where the text gains a digit.
  for (int e = -1074; e <= 1023; ++e) {
    double p = std::ldexp(1.0, e);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, HUGE_VAL)});
  }
  for (int e = -323; e <= 308; ++e) {
    double p = std::pow(10.0, e);
    for (double v : {p, 9.5 * p / 10, 0.95 * p, 1.5 * p, 9.999999999999999 * p / 10}) {
      values.insert(values.end(), {v, std::nextafter(v, 0.0), std::nextafter(v, HUGE_VAL)});
    }
  }
  // Integers around 2^53, where the last fractional digit goes.
  for (std::int64_t i = -3; i <= 3; ++i) values.push_back(static_cast<double>((std::int64_t{1} << 53) + i * 3));
  EXPECT_EQ(compare(values), 0);
}

TEST(ShortestDouble, RandomValuesAgreeWithToChars) {
  if (!kLibraryFormats) GTEST_SKIP() << "this C++ library has no to_chars of a double";
  std::mt19937_64 random(20260221);
  std::vector<double> values;
  // Any bit pattern: every exponent equally likely.
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  // Decimal values as the agent writes them: times in milliseconds with a
  // fractional part, sizes, and short decimals.
  std::uniform_int_distribution<std::int64_t> millis(0, std::int64_t{4} << 40);
  for (int i = 0; i < 50000; ++i) {
    values.push_back(static_cast<double>(millis(random)) / 1000.0);
    values.push_back(static_cast<double>(millis(random) % 1000000) / std::pow(10.0, static_cast<int>(random() % 12)));
  }
  EXPECT_EQ(compare(values), 0);
}

}  // namespace
}  // namespace korvel
