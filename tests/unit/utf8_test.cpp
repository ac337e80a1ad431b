// Strict UTF-8: every text that passes may go onto the wire raw, where the
// host's JSON decoder refuses anything that is not UTF-8.
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace korvel {
namespace {

TEST(Utf8, AcceptsExactlyTheWellFormedSequences) {
  struct Case {
    const char* name;
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with NUL and DEL", std::string_view("a\0\x7F", 3), true},
      {"lowest two-byte, U+0080", "\xC2\x80", true},
      {"highest two-byte, U+07FF", "\xDF\xBF", true},
      {"lowest three-byte, U+0800", "\xE0\xA0\x80", true},
      {"last before the surrogates, U+D7FF", "\xED\x9F\xBF", true},
      {"first after the surrogates, U+E000", "\xEE\x80\x80", true},
      {"highest three-byte, U+FFFF", "\xEF\xBF\xBF", true},
      {"lowest four-byte, U+10000", "\xF0\x90\x80\x80", true},
      {"highest code point, U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"mixed", "a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"lone 0xC0", "\xC0", false},
      {"overlong NUL, C0 80", "\xC0\x80", false},
      {"overlong two-byte, C1 BF", "\xC1\xBF", false},
      {"overlong three-byte, E0 80 80", "\xE0\x80\x80", false},
      {"overlong three-byte, E0 9F BF", "\xE0\x9F\xBF", false},
      {"overlong four-byte, F0 8F BF BF", "\xF0\x8F\xBF\xBF", false},
      {"first surrogate, ED A0 80", "\xED\xA0\x80", false},
      {"last surrogate, ED BF BF", "\xED\xBF\xBF", false},
      {"above U+10FFFF, F4 90 80 80", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"byte FF", "\xFF", false},
      {"lone continuation byte", "\x80", false},
      {"two-byte cut short", "a\xC3", false},
      {"three-byte cut short", "\xE2\x82", false},
      {"four-byte cut short", "\xF0\x9F\x98", false},
      // Cut by the end of the text, where the bytes after it would complete
      // the sequence: nothing past the end may be read.
      {"two-byte cut by the end", std::string_view("\xC3\xA9", 1), false},
      {"three-byte cut by the end", std::string_view("\xE2\x82\xAC", 2), false},
      {"four-byte cut by the end", std::string_view("\xF0\x9F\x98\x80", 3), false},
      {"lead byte followed by ASCII", "\xC3" "a", false},
      {"continuation missing in the middle", "\xE2\x28\xA1", false},
      {"valid text then a bad byte", "abc\xC3\xA9\xFE", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.name;
}

}  // namespace
}  // namespace korvel
