// The reply writer. The input is read as a request line; the tree becomes a
// Reply (members in reverse input order at every other depth, and every
// string value of odd length as a byte payload instead). What the writer
// produces must be compact JSON of exactly serializedSize bytes whose objects
// list their keys in ascending byte order, and Boost.JSON must read it back
// as the same value (byte payloads as their Base64 text, doubles that are
// not finite as null).
//
// Boost.JSON 1.81 reads long decimal numbers only to within a few units in
// the last place, so doubles are compared that closely through it, and
// exactly through std::from_chars on the writer's text for each double.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "core/wire/base64.hpp"
#include "core/wire/json_writer.hpp"
#include "core/wire/request_parser.hpp"
#include "fuzz_check.hpp"

using namespace korvel;
namespace bj = boost::json;

namespace {

Reply toReply(const bj::value& v, std::size_t depth) {
  switch (v.kind()) {
    case bj::kind::null: return Reply(nullptr);
    case bj::kind::bool_: return Reply(v.get_bool());
    case bj::kind::uint64: return Reply::unsignedInteger(v.get_uint64());
    case bj::kind::int64: return Reply::signedInteger(v.get_int64());
    case bj::kind::double_: return Reply::number(v.get_double());
    case bj::kind::string: {
      const auto& s = v.get_string();
      if (s.size() % 2 == 1) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
        return Reply::bytes(ByteBuffer(p, p + s.size()));
      }
      return Reply(std::string_view(s.data(), s.size()));
    }
    case bj::kind::array: {
      Reply a = Reply::array();
      for (const auto& e : v.get_array()) a.push(toReply(e, depth + 1));
      return a;
    }
    case bj::kind::object: {
      Reply o = Reply::object();
      const auto& obj = v.get_object();
      if (depth % 2 == 0) {
        for (auto it = obj.end(); it != obj.begin();) {
          --it;
          o.set(std::string(it->key()), toReply(it->value(), depth + 1));
        }
      } else {
        for (const auto& m : obj) o.set(std::string(m.key()), toReply(m.value(), depth + 1));
      }
      return o;
    }
  }
  return Reply(nullptr);
}

bool closeDoubles(double a, double b) {
  if (a == b) return std::signbit(a) == std::signbit(b);
  return std::fabs(a - b) <= std::fabs(a) * 0x1p-49;
}

// The writer's own text for one double reads back exactly.
void checkDoubleText(double d) {
  std::string text = json::toString(Reply::number(d));
  if (!std::isfinite(d)) {
    FUZZ_CHECK(text == "null");
    return;
  }
  double back = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), back);
  FUZZ_CHECK(r.ec == std::errc() && r.ptr == text.data() + text.size());
  FUZZ_CHECK(back == d && std::signbit(back) == std::signbit(d));
  FUZZ_CHECK(text.find_first_of("eE") == std::string::npos);
}

// The source value against what Boost.JSON read back from the writer's text.
bool sameValue(const bj::value& source, const bj::value& back) {
  switch (source.kind()) {
    case bj::kind::null:
    case bj::kind::bool_:
      return source == back;
    case bj::kind::uint64:
      return (back.is_uint64() && back.get_uint64() == source.get_uint64()) ||
             (back.is_int64() && back.get_int64() >= 0 &&
              static_cast<std::uint64_t>(back.get_int64()) == source.get_uint64());
    case bj::kind::int64:
      return back.is_int64() && back.get_int64() == source.get_int64();
    case bj::kind::double_: {
      double d = source.get_double();
      checkDoubleText(d);
      if (!std::isfinite(d)) return back.is_null();
      return back.is_double() && closeDoubles(d, back.get_double());
    }
    case bj::kind::string: {
      const auto& s = source.get_string();
      if (!back.is_string()) return false;
      if (s.size() % 2 == 1)
        return back.get_string() == base64::encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
      return back.get_string() == s;
    }
    case bj::kind::array: {
      if (!back.is_array()) return false;
      const auto &x = source.get_array(), &y = back.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case bj::kind::object: {
      if (!back.is_object()) return false;
      const auto &x = source.get_object(), &y = back.get_object();
      if (x.size() != y.size()) return false;
      std::string_view previous;
      bool first = true;
      for (const auto& m : y) {
        // Read back in the order written: strictly ascending bytewise.
        std::string_view key(m.key().data(), m.key().size());
        if (!first && !(previous < key)) return false;
        previous = key;
        first = false;
        const bj::value* s = x.if_contains(m.key());
        if (s == nullptr || !sameValue(*s, m.value())) return false;
      }
      return true;
    }
  }
  return false;
}

// No white space between tokens.
bool isCompact(std::string_view text) {
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RequestParser parser;
  auto source = parser.parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!source) return 0;

  Reply reply = toReply(*source, 0);
  json::sortKeys(reply);
  std::string text;
  json::writeTo(reply, [&](std::string_view piece) { text.append(piece); });
  FUZZ_CHECK(text.size() == json::serializedSize(reply));
  FUZZ_CHECK(json::toString(toReply(*source, 1)) == text);
  FUZZ_CHECK(isCompact(text));

  bj::parse_options options;
  options.max_depth = RequestParser::kMaxDepth;
  bj::error_code ec;
  bj::value back = bj::parse(text, ec, {}, options);
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(sameValue(*source, back));
  return 0;
}
