#include "core/wire/request_parser.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>

namespace korvel {
namespace {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The JSON test corpus (JSONTestSuite's test_parsing/): every y_ text parses,
// every n_ text is refused. The i_ texts are the implementation's choice; the
// ones the protocol fixes are checked below by name. KORVEL_JSON_CORPUS names
// a copy (the folder holding test_parsing/, or that folder itself) and must
// then hold it, as CI's does; without it the copy beside the clone is read
// where there is one, and the test skips where there is none.
TEST(RequestParser, FollowsTheJsonTestCorpus) {
  const char* chosen = std::getenv("KORVEL_JSON_CORPUS");
  const bool required = chosen != nullptr && *chosen != '\0';
  const std::filesystem::path root = required ? chosen : KORVEL_JSONTESTSUITE_DIR;
  std::filesystem::path dir = root / "test_parsing";
  if (!std::filesystem::is_directory(dir)) dir = root;
  if (!std::filesystem::is_directory(dir)) {
    if (required) FAIL() << "KORVEL_JSON_CORPUS=" << chosen << ": no JSONTestSuite corpus there";
    GTEST_SKIP() << "The JSONTestSuite corpus (https://github.com/nst/JSONTestSuite) is not at " << root.string()
                 << "; to run this test, point it at a copy: KORVEL_JSON_CORPUS=DIR, DIR holding"
                    " test_parsing/ (make test KORVEL_JSON_CORPUS=DIR)";
  }
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::string text = readFile(entry.path());
    bool parsed = parseRequest(text).has_value();
    if (name.starts_with("y_")) {
      EXPECT_TRUE(parsed) << name;
      ++checked;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(parsed) << name;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(RequestParser, RefusesWhatTheProtocolForbids) {
  const std::string cases[] = {
      "",                                   // blank line
      "\n",
      "\xEF\xBB\xBF{}",                     // byte-order mark
      std::string("{\"a\":1}\0", 8),        // NUL after the value
      std::string("{\"a\":\"x\0y\"}", 11),  // raw NUL in a string
      "{\"a\":\"tab\there\"}",              // raw control character
      "{\"a\":\"\\ud800\"}",                // unpaired high surrogate
      "{\"a\":\"\\udc00\"}",                // lone low surrogate
      "{\"a\":\"\xC3\"}",                   // truncated UTF-8
      "{\"a\":\"\xED\xA0\x80\"}",           // encoded surrogate
      "{} {}",                              // a second value
      "{\"a\":1,}",                         // trailing comma
      "{/*c*/}",                            // comment
  };
  for (const auto& text : cases) EXPECT_FALSE(parseRequest(text).has_value()) << text;
}

TEST(RequestParser, AcceptsSurroundingWhiteSpace) {
  EXPECT_TRUE(parseRequest(" \t{\"a\":1}\r\n").has_value());
}

TEST(RequestParser, ClassifiesNumbersExactly) {
  struct Case {
    std::string text;
    boost::json::kind kind;
  };
  const Case cases[] = {
      {"0", boost::json::kind::uint64},
      {"7", boost::json::kind::uint64},
      {"18446744073709551615", boost::json::kind::uint64},
      {"18446744073709551616", boost::json::kind::double_},
      {"-1", boost::json::kind::int64},
      {"-9223372036854775808", boost::json::kind::int64},
      {"-9223372036854775809", boost::json::kind::double_},
      {"-0", boost::json::kind::double_},
      {"7.0", boost::json::kind::double_},
      {"7e0", boost::json::kind::double_},
      {"4.2e2", boost::json::kind::double_},
  };
  for (const auto& c : cases) {
    auto v = parseRequest("{\"n\":" + c.text + "}");
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->at("n").kind(), c.kind) << c.text;
  }
  auto negativeZero = parseRequest("{\"n\":-0}");
  EXPECT_TRUE(std::signbit(negativeZero->at("n").get_double()));
}

TEST(RequestParser, LastDuplicateKeyWins) {
  auto v = parseRequest(R"({"id":1,"kind":"request","id":2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("id").get_uint64(), 2u);
}

TEST(RequestParser, NestsAtMost127Levels) {
  auto nested = [](int levels) {
    // The message object is level 1; arrays make up the rest.
    return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(parseRequest(nested(127)).has_value());
  EXPECT_FALSE(parseRequest(nested(128)).has_value());
}

TEST(RequestParser, ResolvesEscapesAndKeepsUtf8) {
  auto v = parseRequest(R"({"s":"a\u0000b\n\u00e9\ud83d\ude00\/"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->at("s").get_string()), std::string("a\0b\n\xC3\xA9\xF0\x9F\x98\x80/", 11));
}

TEST(RequestParser, ReusedParserStartsAfresh) {
  RequestParser parser;
  EXPECT_FALSE(parser.parse("{\"a\":").has_value());
  auto v = parser.parse("{\"b\":2}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_object().size(), 1u);
}

// An exponent too long for any integer type still makes a number: infinite
// for a non-zero mantissa, zero when the exponent is negative or the
// mantissa is zero. Numbers and strings around it keep their values.
TEST(RequestParser, ReadsNumbersWithHugeExponents) {
  const std::string huge = "00669999999999999999999999999999999999999999999999999999999999999999999999999999999999"
                           "999999999999999999999999999999999999999969999999006";
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"0.4e" + huge, inf},
      {"-0.4e" + huge, -inf},
      {"4E+" + huge, inf},
      {"0.4e-" + huge, 0.0},
      {"0e" + huge, 0.0},
      {"-0.000e" + huge, -0.0},
      {"1e2147483648", inf},                   // just past the parser's int
      {"123.456e-2147483000", 0.0},            // fits alone, not with the fraction's digits
      {"0e400", 0.0},                          // a zero mantissa is zero, not NaN
      {"1e0000000000000000000002", 100.0},     // long but small: left as it is
  };
  for (const auto& c : cases) {
    auto v = parseRequest("{\"n\":" + c.text + ",\"s\":\"1e" + huge + "\",\"m\":[2.5,7]}");
    ASSERT_TRUE(v) << c.text;
    ASSERT_TRUE(v->at("n").is_double()) << c.text;
    EXPECT_EQ(v->at("n").get_double(), c.value) << c.text;
    EXPECT_EQ(std::signbit(v->at("n").get_double()), std::signbit(c.value)) << c.text;
    EXPECT_EQ(v->at("s").get_string(), "1e" + huge);
    EXPECT_EQ(v->at("m").at(0).get_double(), 2.5);
    EXPECT_EQ(v->at("m").at(1).get_uint64(), 7u);
  }

  // The corpus text exactly, and several such numbers in one line.
  auto corpus = parseRequest("[0.4e" + huge + "]");
  ASSERT_TRUE(corpus);
  EXPECT_EQ(corpus->at(0).get_double(), inf);
  auto several = parseRequest("[1e" + huge + ",2,-3e-" + huge + ",true,1e" + huge + "]");
  ASSERT_TRUE(several);
  EXPECT_EQ(several->at(0).get_double(), inf);
  EXPECT_EQ(several->at(1).get_uint64(), 2u);
  EXPECT_EQ(several->at(2).get_double(), 0.0);
  EXPECT_TRUE(several->at(3).get_bool());
  EXPECT_EQ(several->at(4).get_double(), inf);

}

// Replacing the exponent must not make a broken text acceptable.
TEST(RequestParser, RefusesBrokenTextsWithHugeExponents) {
  const std::string e = "e99999999999999999999";
  const std::string cases[] = {
      "{\"n\":1" + e + ",}", "{\"n\":1" + e, "{\"n\":1" + e + "x}", "{\"n\":." + e + "}", "{\"n\":1" + e + "} {}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parseRequest(text).has_value()) << text;
}

}  // namespace
}  // namespace korvel

namespace korvel {
namespace {

// Which "data" texts stay in the line: only the last top-level "data", long
// enough, given as it is. Everywhere else the value holds the text itself.
TEST(RequestParser, LeavesALongTopLevelDataInItsLine) {
  const std::string big(RequestParser::kDataInLineFrom, 'A');
  const std::string bigSlashes = std::string(RequestParser::kDataInLineFrom, 'A') + "\\/";
  struct Case {
    const char* name;
    std::string line;
    bool inLine;
    std::string value;  // of the top-level "data"
  };
  const Case cases[] = {
      {"long", R"({"id":1,"data":")" + big + R"("})", true, ""},
      {"long, the key escaped", R"({"id":1,"d\u0061ta":")" + big + R"("})", true, ""},
      {"one byte short", R"({"data":")" + big.substr(1) + R"("})", false, big.substr(1)},
      {"escaped text", R"({"data":")" + bigSlashes + R"("})", false, big + "/"},
      {"long, then short", R"({"data":")" + big + R"(","data":"YWJj"})", false, "YWJj"},
      {"short, then long", R"({"data":"YWJj","data":")" + big + R"("})", true, ""},
      {"long, then short under an escaped key", R"({"data":")" + big + R"(","d\u0061ta":"x"})", false, "x"},
      {"another key", R"({"datum":")" + big + R"(","data":"x"})", false, "x"},
      {"nested", R"({"data":"x","n":{"data":")" + big + R"("}})", false, "x"},
      {"in an array", R"({"data":"x","a":[")" + big + R"("]})", false, "x"},
  };
  RequestParser parser;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view inLine = "stale";
    auto v = parser.parse(c.line, boost::json::storage_ptr(), inLine);
    ASSERT_TRUE(v && v->is_object());
    EXPECT_TRUE(std::string_view(v->at("data").get_string()) == c.value);
    EXPECT_EQ(!inLine.empty(), c.inLine);
    if (c.inLine) {
      EXPECT_TRUE(inLine == big);
      EXPECT_GE(inLine.data(), c.line.data());
      EXPECT_LE(inLine.data() + inLine.size(), c.line.data() + c.line.size());
    }
  }
  // Without the view asked for, or for a broken line, nothing stays.
  auto whole = parser.parse(cases[0].line);
  ASSERT_TRUE(whole);
  EXPECT_TRUE(std::string_view(whole->at("data").get_string()) == big);
  std::string_view inLine = "stale";
  EXPECT_FALSE(parser.parse(R"({"data":")" + big + R"(",})", boost::json::storage_ptr(), inLine));
  EXPECT_TRUE(inLine.empty());
}

}  // namespace
}  // namespace korvel
