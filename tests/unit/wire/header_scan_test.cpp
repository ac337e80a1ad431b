// The scan of a line too large to hold: it must find the top-level "id"
// and "kind" wherever they stand and however the line is cut into pieces,
// and never take one that the parser would not (a nested member, a number
// that is no integer, a line that is no single closed object).
#include "core/wire/header_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korvel {
namespace {

using Kind = HeaderScan::Kind;

struct Case {
  const char* line;
  std::optional<std::uint64_t> id;
  Kind kind;
};

const Case kCases[] = {
    {R"({"kind":"request","id":7,"operation":"fs"})", 7, Kind::request},
    {R"({"data":"AAAA","id":9007199254740991,"kind":"cancel"})" "\r\n", 9007199254740991, Kind::cancel},
    {R"( { "id" : 12 , "kind" : "request" } )" "\n", 12, Kind::request},
    // The last of repeated keys counts, as in the parser.
    {R"({"id":1,"kind":"cancel","id":2,"kind":"request"})", 2, Kind::request},
    {R"({"id":1,"id":"2","kind":"request"})", std::nullopt, Kind::request},
    // Members below the top level do not count; strings hide everything.
    {R"({"kind":"request","a":{"id":5,"kind":"cancel"},"b":[{"id":6}],"id":3})", 3, Kind::request},
    {R"({"kind":"request","s":"\",\"id\":5,\"x\":{[","id":4})", 4, Kind::request},
    {R"({"kind":"request","s":"\\","id":8})", 8, Kind::request},
    {R"({"kind":"request","a":["]}",{"b":"{[\"]"}],"id":9})", 9, Kind::request},
    {R"({"kind":"request","a":{"id":5}})", std::nullopt, Kind::request},
    // Ids the parser would not take as an integer in range.
    {R"({"kind":"request","id":0})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":9007199254740992})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":12345678901234567890123})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":-1})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":1.5})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":1e3})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":07})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":"7"})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":[7]})", std::nullopt, Kind::request},
    {R"({"kind":"request","id":null})", std::nullopt, Kind::request},
    {R"({"kind":"request"})", std::nullopt, Kind::request},
    // Kinds: exact, unescaped strings only.
    {R"({"kind":"Request","id":7})", 7, Kind::unknown},
    {R"({"kind":"requests","id":7})", 7, Kind::unknown},
    {R"({"kind":"req\u0075est","id":7})", 7, Kind::unknown},
    {R"({"kind":1,"id":7})", 7, Kind::unknown},
    {R"({"kin\u0064":"request","id":7})", 7, Kind::unknown},
    {R"({"id":7})", 7, Kind::unknown},
    // Not one closed object: nothing is known.
    {R"({"kind":"request","id":7)", std::nullopt, Kind::unknown},
    {R"({"kind":"request","id":7}x)", std::nullopt, Kind::unknown},
    {R"({"kind":"request","id":7}{})", std::nullopt, Kind::unknown},
    {R"([{"kind":"request","id":7}])", std::nullopt, Kind::unknown},
    {R"({"kind" "request","id":7})", std::nullopt, Kind::unknown},
    {R"({"kind":"request" "id":7})", std::nullopt, Kind::unknown},
    {"", std::nullopt, Kind::unknown},
    {"\n", std::nullopt, Kind::unknown},
};

TEST(HeaderScan, FindsTheTopLevelIdAndKindInWholeLinesAndInPieces) {
  for (const Case& c : kCases) {
    const std::string line = c.line;
    HeaderScan whole;
    whole.feed(line);
    EXPECT_EQ(whole.id(), c.id) << line;
    EXPECT_EQ(whole.kind(), c.kind) << line;
    // One byte at a time: every state must survive a cut anywhere.
    HeaderScan bytes;
    for (char b : line) bytes.feed(std::string_view(&b, 1));
    EXPECT_EQ(bytes.id(), c.id) << line;
    EXPECT_EQ(bytes.kind(), c.kind) << line;
  }
}

TEST(HeaderScan, ReadsTheIdBehindALongMember) {
  std::string line = R"({"kind":"request","data":")";
  line.append(std::size_t{3} << 20, 'A');
  line += R"(","id":42})" "\n";
  HeaderScan scan;
  for (std::size_t at = 0; at < line.size(); at += 65536) scan.feed(std::string_view(line).substr(at, 65536));
  EXPECT_EQ(scan.id(), 42u);
  EXPECT_EQ(scan.kind(), Kind::request);
}

}  // namespace
}  // namespace korvel
