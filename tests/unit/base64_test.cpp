#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace korvel {
namespace {

std::string decoded(std::string_view text) {
  auto bytes = base64::decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<refused>");
}

TEST(Base64, EncodesTheRfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\xfd\x00\x3f", 5), "//79AD8="}};
  for (const auto& [plain, text] : vectors)
    EXPECT_EQ(base64::encode(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), text);
}

TEST(Base64, RoundTripsEveryLengthRemainder) {
  std::string data;
  for (int i = 0; i < 300; ++i) {
    auto encoded = base64::encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    EXPECT_EQ(encoded.size(), base64::encodedSize(data.size()));
    EXPECT_EQ(decoded(encoded), data);
    data.push_back(static_cast<char>(i * 37));
  }
}

TEST(Base64, AcceptsOnlyCanonicalText) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zm8=", "fo"},
      {"Zg==", "f"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", "<refused>"},          // unpadded
      {"Zm8", "<refused>"},         // unpadded
      {"Zg==\n", "<refused>"},      // trailing line feed
      {"Zm 9v", "<refused>"},       // white space
      {"-_-_", "<refused>"},        // URL-safe alphabet
      {"Zh==", "<refused>"},        // surplus bits before "=="
      {"Zm9=", "<refused>"},        // surplus bits before "="
      {"Z===", "<refused>"},        // three "="
      {"====", "<refused>"},
      {"Zg==Zg==", "<refused>"},    // "=" before the last group
      {"Z=g=", "<refused>"},        // symbol after "="
      {"Zm9v\xc3\xa9YmE=", "<refused>"},  // non-ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.text), c.expected) << c.text;
}

// The decoder works on several groups per step (two, or eight where the CPU
// has AVX2, from texts of 11 groups up) and judges bad characters once per
// text or per step, so a bad character must be caught wherever it stands:
// in any place of a wide step, of a single group, in the last group, and in
// texts of every length around those boundaries.
TEST(Base64, RefusesABadCharacterAtAnyPosition) {
  const char bad[] = {'=', '*', '-', '_', ' ', '\n', '\0', '\x80', '\xff'};
  for (std::size_t groups = 1; groups <= 24; ++groups) {
    std::string data(groups * 3, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 89 + groups);
    const auto text = base64::encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    ASSERT_EQ(decoded(text), data);
    for (std::size_t at = 0; at < text.size(); ++at)
      for (char c : bad) {
        std::string spoiled = text;
        spoiled[at] = c;
        // "=" in the last two places is padding, judged by its own rules.
        if (c == '=' && at + 2 >= text.size()) continue;
        EXPECT_EQ(decoded(spoiled), "<refused>") << groups << " groups, " << int(c) << " at " << at;
      }
  }
}

}  // namespace
}  // namespace korvel
