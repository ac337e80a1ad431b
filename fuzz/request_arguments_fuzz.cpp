// The request-line reader and the argument readers on what it yields.
//
// Reader: one parser is reused for every input, as the message loop reuses
// it for every line, and its result is compared with a fresh stock Boost.JSON
// parse of the same text at the same depth limit: both accept the same texts
// and yield the same tree, except that numbers are classified for the
// protocol (digits only: uint64; negative integer: int64; "-0" and all other
// forms: double). Where the stock parser gives up on an exponent too long for
// an int, the stock parse of the text with each such exponent shortened as
// the agent shortens it stands in; where the stock parse yields NaN (a zero
// mantissa times an infinite power), ours must be zero.
// The parse that leaves the last top-level "data" text in its line yields
// the same tree, but for that member, which holds "" instead.
//
// Readers: every reader runs on a fixed set of argument names plus the
// names that occur in the input, and its outcome is checked against the
// member as it stands in the object.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core/wire/arguments.hpp"
#include "core/wire/base64.hpp"
#include "core/wire/request_parser.hpp"
#include "fs/read_directory.hpp"
#include "fuzz_check.hpp"

using namespace korvel;
using fs::kReaddirLimit;
using fs::readLimitArgument;
namespace bj = boost::json;

namespace {

bool sameTree(const bj::value& ours, const bj::value& stock) {
  switch (stock.kind()) {
    case bj::kind::int64: {
      std::int64_t v = stock.get_int64();
      if (v > 0) return ours.is_uint64() && ours.get_uint64() == static_cast<std::uint64_t>(v);
      if (v < 0) return ours.is_int64() && ours.get_int64() == v;
      // Zero: "0" is an unsigned integer, "-0" a double.
      return (ours.is_uint64() && ours.get_uint64() == 0) ||
             (ours.is_double() && ours.get_double() == 0.0 && std::signbit(ours.get_double()));
    }
    case bj::kind::uint64:
      return ours.is_uint64() && ours.get_uint64() == stock.get_uint64();
    case bj::kind::double_: {
      if (!ours.is_double()) return false;
      double a = ours.get_double(), b = stock.get_double();
      if (std::isnan(b)) return a == 0.0;
      return a == b && std::signbit(a) == std::signbit(b);
    }
    case bj::kind::array: {
      if (!ours.is_array()) return false;
      const auto &x = ours.get_array(), &y = stock.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!sameTree(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      if (!ours.is_object()) return false;
      const auto &x = ours.get_object(), &y = stock.get_object();
      if (x.size() != y.size()) return false;
      auto i = x.begin();
      for (auto j = y.begin(); j != y.end(); ++i, ++j)
        if (i->key() != j->key() || !sameTree(i->value(), j->value())) return false;
      return true;
    }
    default:
      return ours == stock;
  }
}

// The text with every exponent of ten or more significant digits, outside
// strings, replaced as the agent replaces it: by 999999999, or by 0 after a
// zero mantissa. Boost.JSON rounds a few numbers differently depending on
// where they sit in the text, so the stock parse must see the very text the
// agent parses.
std::string withShortExponents(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    out += c;
    if (inString) {
      if (c == '\\' && i + 1 < text.size()) out += text[++i];
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    if ((c != 'e' && c != 'E') || i == 0 || !digit(text[i - 1])) continue;
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) out += text[j++];
    std::size_t start = j;
    while (j < text.size() && text[j] == '0') ++j;
    std::size_t significant = j;
    while (j < text.size() && digit(text[j])) ++j;
    if (j - significant >= 10) {
      // The agent's own replacement, so that both parse the same text.
      bool zeroMantissa = true;
      for (std::size_t m = i; m > 0 && (digit(text[m - 1]) || text[m - 1] == '.'); --m)
        if (text[m - 1] != '0' && text[m - 1] != '.') zeroMantissa = false;
      out += zeroMantissa ? "0" : "999999999";
    } else
      out.append(text.substr(start, j - start));
    i = j - 1;
  }
  return out;
}

bool isAbsent(const Request& request, std::string_view key) {
  auto it = request.find(key);
  return it == request.end() || it->value().is_null();
}

const bj::string* stringMember(const Request& request, std::string_view key) {
  auto it = request.find(key);
  return it != request.end() && it->value().is_string() ? &it->value().get_string() : nullptr;
}

bool isCanonicalPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (char c : p)
    if (c == '\0' || c == '\n' || c == '\r') return false;
  return true;
}

void checkReaders(const Request& request, std::string_view key) {
  const bj::string* text = stringMember(request, key);
  const bool absent = isAbsent(request, key);

  auto str = readStringArgument(request, key);
  FUZZ_CHECK(str.has_value() == (text != nullptr));
  if (str) FUZZ_CHECK(*str == std::string_view(text->data(), text->size()));
  else FUZZ_CHECK(str.error().code == "EINVAL" && str.error().message == kMissingString);

  auto path = readPathArgument(request, key);
  if (text == nullptr) {
    FUZZ_CHECK(!path && path.error().message == kMissingString);
  } else {
    std::string_view p(text->data(), text->size());
    FUZZ_CHECK(path.has_value() == isCanonicalPath(p));
    if (path) FUZZ_CHECK(*path == p);
    else FUZZ_CHECK(path.error().code == "EINVAL" && path.error().message == kBadPath);
  }
  auto optionalPath = readOptionalPathArgument(request, key);
  if (absent) {
    FUZZ_CHECK(optionalPath && !optionalPath->has_value());
  } else {
    FUZZ_CHECK(optionalPath.has_value() == path.has_value());
    if (optionalPath) FUZZ_CHECK(**optionalPath == *path);
    else FUZZ_CHECK(optionalPath.error().message == path.error().message);
  }

  auto bytes = readBase64Argument(request, key);
  if (text == nullptr) {
    FUZZ_CHECK(!bytes && bytes.error().message == kMissingString);
  } else if (bytes) {
    FUZZ_CHECK(base64::encode(bytes->data(), bytes->size()) == std::string_view(text->data(), text->size()));
  } else {
    FUZZ_CHECK(bytes.error().code == "EINVAL" && bytes.error().message == kBadBase64);
  }
  auto optionalBytes = readOptionalBase64Argument(request, key);
  if (absent) {
    FUZZ_CHECK(optionalBytes && !optionalBytes->has_value());
  } else {
    FUZZ_CHECK(optionalBytes.has_value() == bytes.has_value());
    if (optionalBytes) FUZZ_CHECK(**optionalBytes == *bytes);
  }

  auto it = request.find(key);
  const bj::value* member = it == request.end() ? nullptr : &it->value();
  FUZZ_CHECK(readFlagArgument(request, key) == (member != nullptr && member->is_bool() && member->get_bool()));

  const std::uint64_t fallback = 0x5eed;
  std::uint64_t expected = member != nullptr && member->is_uint64() ? member->get_uint64() : fallback;
  FUZZ_CHECK(readUnsignedArgument(request, key, fallback) == expected);
  FUZZ_CHECK(unsignedMember(request, key).has_value() == (member != nullptr && member->is_uint64()));
}

// The parse that leaves the last top-level "data" text in the line, here of
// any length: the same tree, but for that member, which holds "" while the
// text it had is viewed in the line itself.
void checkDataInLine(RequestParser& parser, std::string_view line, const bj::value& whole) {
  std::string_view inLine;
  auto kept = parser.parse(line, {}, inLine, 1);
  FUZZ_CHECK(kept.has_value());
  if (!inLine.empty()) {
    FUZZ_CHECK(inLine.data() >= line.data() && inLine.data() + inLine.size() <= line.data() + line.size());
    FUZZ_CHECK(kept->is_object());
    auto it = kept->get_object().find("data");
    FUZZ_CHECK(it != kept->get_object().end() && it->value().is_string() && it->value().get_string().empty());
    FUZZ_CHECK(whole.get_object().at("data").get_string() == inLine);
    it->value() = bj::string(inLine);
  }
  FUZZ_CHECK(*kept == whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RequestParser parser;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto ours = parser.parse(line);

  bj::parse_options options;
  options.max_depth = RequestParser::kMaxDepth;
  bj::error_code ec;
  bj::value stock = bj::parse(line, ec, {}, options);
  if (ec == bj::error::exponent_overflow) stock = bj::parse(withShortExponents(line), ec, {}, options);
  FUZZ_CHECK(ours.has_value() == !ec);
  if (!ours) return 0;
  FUZZ_CHECK(sameTree(*ours, stock));
  checkDataInLine(parser, line, *ours);
  if (!ours->is_object()) return 0;

  const Request& request = ours->get_object();
  static const std::vector<std::string> kNames = {
      "id", "kind", "operation", "method", "path", "destination", "data", "mode", "limit", "handle",
      "recursive", "force", "exclusive", "cwd", "indexFile", "stdin", "progress", "",
  };
  for (const auto& name : kNames) checkReaders(request, name);
  std::size_t probed = 0;
  for (const auto& member : request) {
    if (++probed > 16) break;
    checkReaders(request, member.key());
  }

  std::uint64_t mode = unsignedMember(request, "mode").value_or(438);
  FUZZ_CHECK(readModeArgument(request, 438) == (mode & 0xFFFF));
  std::uint64_t limit = unsignedMember(request, "limit").value_or(kReaddirLimit);
  FUZZ_CHECK(readLimitArgument(request) == std::min(limit, kReaddirLimit));
  return 0;
}
