#include "core/wire/arguments.hpp"

#include <gtest/gtest.h>

#include "core/wire/request_parser.hpp"
#include "fs/read_directory.hpp"

namespace korvel {
namespace {

using fs::readLimitArgument;

Request parse(const std::string& text) {
  auto v = parseRequest(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : Request{};
}

std::string messageOf(const AgentError& e) { return e.message; }

TEST(Arguments, PathReaderAcceptsOnlyAbsolutePathsWithoutLineBreaksOrNul) {
  struct Case {
    std::string member;  // JSON text of "path", or empty for absent
    std::string expected;
  };
  const Case cases[] = {
      {"", "Missing string argument"},
      {"null", "Missing string argument"},
      {"1", "Missing string argument"},
      {"true", "Missing string argument"},
      {"[]", "Missing string argument"},
      {"{}", "Missing string argument"},
      {R"("")", "Choose an absolute path without control characters"},
      {R"("relative")", "Choose an absolute path without control characters"},
      {R"("./x")", "Choose an absolute path without control characters"},
      {R"("~/x")", "Choose an absolute path without control characters"},
      {R"("/a\nb")", "Choose an absolute path without control characters"},
      {R"("/a\rb")", "Choose an absolute path without control characters"},
      {R"("/a\u0000b")", "Choose an absolute path without control characters"},
      {R"("/")", "/"},
      {R"("/a\tb\u001b")", "/a\tb\x1b"},
      {R"("/a/../b//c/")", "/a/../b//c/"},
  };
  for (const auto& c : cases) {
    auto request = parse(c.member.empty() ? "{}" : "{\"path\":" + c.member + "}");
    auto path = readPathArgument(request, "path");
    EXPECT_EQ(path ? *path : messageOf(path.error()), c.expected) << c.member;
    if (!path) {
      EXPECT_EQ(path.error().code, "EINVAL");
    }
  }
}

TEST(Arguments, OptionalReadersTreatNullAsAbsentButCheckEverythingElse) {
  auto absent = readOptionalPathArgument(parse(R"({"p":null})"), "p");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  auto number = readOptionalPathArgument(parse(R"({"p":3})"), "p");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message, "Missing string argument");
  auto bytes = readOptionalBase64Argument(parse(R"({"b":"Zg=="})"), "b");
  ASSERT_TRUE(bytes && bytes->has_value());
  EXPECT_EQ((*bytes)->size(), 1u);
  auto bad = readOptionalBase64Argument(parse(R"({"b":"Zg"})"), "b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid base64 bytes");
}

TEST(Arguments, Base64ReaderReportsStringErrorsFirst) {
  struct Case {
    std::string request;
    std::string expected;
  };
  const Case cases[] = {
      {R"({})", "Missing string argument"},
      {R"({"data":null})", "Missing string argument"},
      {R"({"data":5})", "Missing string argument"},
      {R"({"data":"Zm9v\n"})", "Invalid base64 bytes"},
      {R"({"data":"Zm8"})", "Invalid base64 bytes"},
      {R"({"data":"-_-_"})", "Invalid base64 bytes"},
      {R"({"data":"Zh=="})", "Invalid base64 bytes"},
      {R"({"data":""})", "0 bytes"},
      {R"({"data":"Zm9v"})", "3 bytes"},
  };
  for (const auto& c : cases) {
    auto bytes = readBase64Argument(parse(c.request), "data");
    EXPECT_EQ(bytes ? std::to_string(bytes->size()) + " bytes" : bytes.error().message, c.expected) << c.request;
  }
}

TEST(Arguments, LenientReadersFallBackSilently) {
  struct Case {
    std::string member;
    bool flag;
    std::uint32_t mode;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"", false, 438, 100001},
      {"null", false, 438, 100001},
      {"true", true, 438, 100001},
      {"false", false, 438, 100001},
      {R"("true")", false, 438, 100001},
      {"1", false, 1, 1},
      {"0", false, 0, 0},
      {"420", false, 420, 420},
      {"420.0", false, 438, 100001},
      {"4.2e2", false, 438, 100001},
      {R"("420")", false, 438, 100001},
      {"-1", false, 438, 100001},
      {"-0", false, 438, 100001},
      {"10.5", false, 438, 100001},
      {"65956", false, 420, 65956},  // 2^16 + 420: only the low 16 bits count
      {"200000", false, 200000 & 0xFFFF, 100001},
      {"18446744073709551615", false, 0xFFFF, 100001},
  };
  for (const auto& c : cases) {
    std::string m = c.member;
    auto request = parse(m.empty() ? "{}" : R"({"flag":)" + m + R"(,"mode":)" + m + R"(,"limit":)" + m + "}");
    EXPECT_EQ(readFlagArgument(request, "flag"), c.flag) << m;
    EXPECT_EQ(readModeArgument(request, 438), c.mode) << m;
    EXPECT_EQ(readLimitArgument(request), c.limit) << m;
  }
}

TEST(Arguments, MembersAreMatchedByExactKey) {
  auto request = parse(R"({"Path":"/a","path ":"/b"})");
  EXPECT_FALSE(readPathArgument(request, "path"));
  EXPECT_FALSE(readFlagArgument(parse(R"({"Force":true})"), "force"));
}

}  // namespace
}  // namespace korvel
