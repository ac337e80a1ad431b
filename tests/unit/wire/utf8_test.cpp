// Strict UTF-8: every text that passes may go onto the wire raw, where the
// host's JSON decoder refuses anything that is not UTF-8.
#include "core/wire/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace korvel {
namespace {

TEST(Utf8, AcceptsExactlyTheWellFormedSequences) {
  using Named = std::pair<const char*, std::string_view>;
  const Named wellFormed[] = {
      {"empty", ""},
      {"ASCII with NUL and DEL", std::string_view("a\0\x7F", 3)},
      {"lowest two-byte, U+0080", "\xC2\x80"},
      {"highest two-byte, U+07FF", "\xDF\xBF"},
      {"lowest three-byte, U+0800", "\xE0\xA0\x80"},
      {"last before the surrogates, U+D7FF", "\xED\x9F\xBF"},
      {"first after the surrogates, U+E000", "\xEE\x80\x80"},
      {"highest three-byte, U+FFFF", "\xEF\xBF\xBF"},
      {"lowest four-byte, U+10000", "\xF0\x90\x80\x80"},
      {"highest code point, U+10FFFF", "\xF4\x8F\xBF\xBF"},
      {"mixed", "a\xC3\xA9z\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
  for (const auto& [name, text] : wellFormed) EXPECT_TRUE(isValidUtf8(text)) << name;
  const Named illFormed[] = {
      {"lone 0xC0", "\xC0"},
      {"overlong NUL, C0 80", "\xC0\x80"},
      {"overlong two-byte, C1 BF", "\xC1\xBF"},
      {"overlong three-byte, E0 80 80", "\xE0\x80\x80"},
      {"overlong three-byte, E0 9F BF", "\xE0\x9F\xBF"},
      {"overlong four-byte, F0 8F BF BF", "\xF0\x8F\xBF\xBF"},
      {"first surrogate, ED A0 80", "\xED\xA0\x80"},
      {"last surrogate, ED BF BF", "\xED\xBF\xBF"},
      {"above U+10FFFF, F4 90 80 80", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"byte FF", "\xFF"},
      {"lone continuation byte", "\x80"},
      {"two-byte cut short", "a\xC3"},
      {"three-byte cut short", "\xE2\x82"},
      {"four-byte cut short", "\xF0\x9F\x98"},
      // Cut by the end of the text, where the bytes after it would complete
      // the sequence: nothing past the end may be read.
      {"two-byte cut by the end", std::string_view("\xC3\xA9", 1)},
      {"three-byte cut by the end", std::string_view("\xE2\x82\xAC", 2)},
      {"four-byte cut by the end", std::string_view("\xF0\x9F\x98\x80", 3)},
      {"lead byte followed by ASCII", "\xC3" "a"},
      {"continuation missing in the middle", "\xE2\x28\xA1"},
      {"valid text then a bad byte", "abc\xC3\xA9\xFE"},
  };
  for (const auto& [name, text] : illFormed) EXPECT_FALSE(isValidUtf8(text)) << name;
}

}  // namespace
}  // namespace korvel
