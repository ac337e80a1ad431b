#include "core/wire/request_parser.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <new>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "core/memory/buffer_cache.hpp"

namespace korvel {
namespace {

namespace bj = boost::json;

constexpr std::string_view kDataKey = "data";

// The stock handler of boost::json::parser, except for numbers and, where
// asked, the text of a large top-level "data" member (DataInLine).
struct ClassifyingHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;

  // The line parsed (none for a rewritten copy), and the "data" text left in it.
  std::string_view line;
  std::string_view dataInLine;
  std::size_t from = 0;          // the shortest text kept in the line
  std::size_t depth = 0;         // of the containers open around the next value
  bool keyMayBeData = true;      // the current key's parts so far spell a prefix of "data"
  // The next string may be the value of a top-level "data": set by each
  // top-level key, whose value comes before the next such key.
  bool valueIsData = false;
  bool stringInParts = false;    // the current string came in parts (escapes)

  void startLine(std::string_view keptLine, std::size_t keptFrom) {
    line = keptLine;
    from = keptFrom;
    dataInLine = {};
    depth = 0;
    keyMayBeData = true;
    valueIsData = false;
    stringInParts = false;
  }

  // The keys arrive unescaped, maybe in parts: "d\u0061ta" is "data" too.
  void matchKeyPart(bj::string_view s, std::size_t total) {
    const std::size_t at = total - s.size();
    keyMayBeData = keyMayBeData && total <= kDataKey.size() && kDataKey.substr(at, s.size()) == std::string_view(s);
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t n, bj::error_code&) {
    --depth;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    --depth;
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t n, bj::error_code&) {
    matchKeyPart(s, n);
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t n, bj::error_code&) {
    matchKeyPart(s, n);
    const bool isData = keyMayBeData && n == kDataKey.size();
    keyMayBeData = true;
    if (depth == 1) {
      valueIsData = isData;
      // The last of duplicate keys wins: an earlier text no longer counts.
      if (isData) dataInLine = {};
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    stringInParts = true;
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    const bool inParts = std::exchange(stringInParts, false);
    const bool isData = std::exchange(valueIsData, false);
    // Only a text the parser hands over whole, as the very bytes of the
    // line, can stay there.
    if (isData && !inParts && depth == 1 && from != 0 && s.size() >= from &&
        s.data() >= line.data() && s.data() + s.size() <= line.data() + line.size()) {
      dataInLine = std::string_view(s.data(), s.size());
      st.push_string({});
      return true;
    }
    st.push_string(s);
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(std::int64_t i, bj::string_view text, bj::error_code&) {
    if (i > 0 || (i == 0 && (text.empty() || text.front() != '-')))
      st.push_uint64(static_cast<std::uint64_t>(i));
    else if (i == 0)
      st.push_double(-0.0);  // "-0" is not an unsigned integer
    else
      st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view text, bj::error_code&) {
    // The parser multiplies a zero mantissa by an infinite power of ten
    // ("0e400"); the number is zero. JSON has no NaN, so no other number
    // comes out as one.
    if (std::isnan(d)) d = !text.empty() && text.front() == '-' ? -0.0 : 0.0;
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }
};

// Where a request's values live. A large string (a "writeFile" text that
// could not stay in its line: escaped, or parsed without a line to keep)
// takes a kept large block, so the copy parsing makes of it does not fault
// in fresh pages; everything else goes to the ordinary allocator, as with
// the default resource.
class RequestMemory final : public bj::memory_resource {
  static bool isLarge(std::size_t bytes, std::size_t align) noexcept {
    return bytes >= buffer_cache::kMinBytes && align <= alignof(std::max_align_t);
  }
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (isLarge(bytes, align)) return buffer_cache::allocate(bytes);
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(align));
    return ::operator new(bytes);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (isLarge(bytes, align))
      buffer_cache::release(p);
    else if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__)
      ::operator delete(p, std::align_val_t(align));
    else
      ::operator delete(p);
  }
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }
};

// Outlives every request: requests are gone before the process exits.
bj::storage_ptr requestStorage() {
  static RequestMemory memory;
  return bj::storage_ptr(&memory);
}

bj::parse_options strictOptions() {
  bj::parse_options opt;
  opt.max_depth = RequestParser::kMaxDepth;
  opt.allow_comments = false;
  opt.allow_trailing_commas = false;
  opt.allow_invalid_utf8 = false;
  return opt;
}

// The parser refuses a number whose exponent does not fit an int, although
// its value is simply infinite or zero. Such an exponent is replaced, for a
// second pass, by one that fits and means the same: a mantissa of at most a
// line's length of digits (96 MiB) times ten to the 999,999,999th is still
// infinite, or zero when negated, and the parser's sum of the two stays
// inside an int. A zero mantissa gets exponent 0 instead, so it stays zero.
constexpr std::uint64_t kLargestKeptExponent = 999'999'999;
constexpr std::string_view kClampedExponent = "999999999";
constexpr std::string_view kZeroExponent = "0";

struct Splice {
  std::size_t begin, end;  // the exponent's digits in the line
  std::string_view replacement;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Finds the exponents, outside strings, whose value exceeds
// kLargestKeptExponent. Only digits are replaced by digits, so a text the
// parser refuses for another reason is refused all the same.
std::vector<Splice> oversizedExponents(std::string_view text) {
  std::vector<Splice> splices;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      continue;
    }
    // An e after a digit: "true" and "false" have theirs after letters.
    if ((c != 'e' && c != 'E') || i == 0 || !isDigit(text[i - 1])) continue;
    bool zeroMantissa = true;
    for (std::size_t m = i; m > 0 && (isDigit(text[m - 1]) || text[m - 1] == '.'); --m)
      if (text[m - 1] != '0' && text[m - 1] != '.') zeroMantissa = false;
    std::size_t begin = i + 1;
    if (begin < text.size() && (text[begin] == '+' || text[begin] == '-')) ++begin;
    std::size_t end = begin;
    std::uint64_t value = 0;
    for (; end < text.size() && isDigit(text[end]); ++end)
      if (value <= kLargestKeptExponent) value = value * 10 + static_cast<std::uint64_t>(text[end] - '0');
    if (value > kLargestKeptExponent)
      splices.push_back(Splice{begin, end, zeroMantissa ? kZeroExponent : kClampedExponent});
    i = end - 1;
  }
  return splices;
}

bool feed(bj::basic_parser<ClassifyingHandler>& p, bool more, std::string_view piece) {
  bj::error_code ec;
  std::size_t n = p.write_some(more, piece.data(), piece.size(), ec);
  return !ec && n == piece.size();
}

}  // namespace

struct RequestParser::Impl {
  bj::basic_parser<ClassifyingHandler> parser{strictOptions()};
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}
RequestParser::~RequestParser() = default;

std::optional<boost::json::value> RequestParser::parse(std::string_view line) {
  return parse(line, requestStorage());
}

std::optional<boost::json::value> RequestParser::parse(std::string_view line, boost::json::storage_ptr storage) {
  std::string_view none;
  return parseKeeping(line, storage, none, 0);
}

std::optional<boost::json::value> RequestParser::parse(std::string_view line, boost::json::storage_ptr storage,
                                                       std::string_view& dataInLine, std::size_t from) {
  return parseKeeping(line, storage, dataInLine, std::max<std::size_t>(from, 1));
}

// from 0 keeps no text in the line.
std::optional<boost::json::value> RequestParser::parseKeeping(std::string_view line, const bj::storage_ptr& storage,
                                                              std::string_view& dataInLine, std::size_t from) {
  dataInLine = {};
  // The value stack keeps the room it grew to between lines: after a line
  // that took all memory there was, it goes, and a fresh parser follows.
  if (!impl_) impl_ = std::make_unique<Impl>();
  try {
    impl_->parser.handler().startLine(line, from);
    auto value = parseOnce(line, storage);
    if (value) dataInLine = impl_->parser.handler().dataInLine;
    // What a failed parse left on the stack lives in storage, which may go
    // before the parser: it goes now, and the stack lets storage go.
    impl_->parser.handler().st.reset(requestStorage());
    return value;
  } catch (const std::bad_alloc&) {
    impl_.reset();
    throw;
  }
}

std::optional<boost::json::value> RequestParser::parseOnce(std::string_view line, const bj::storage_ptr& storage) {
  auto& p = impl_->parser;
  p.reset();
  p.handler().st.reset(storage);
  bj::error_code ec;
  std::size_t n = p.write_some(false, line.data(), line.size(), ec);
  if (ec == bj::error::exponent_overflow) return parseWithClampedExponents(line, storage);
  if (ec || n != line.size() || !p.done()) return std::nullopt;
  return p.handler().st.release();
}

// The rewritten line is parsed whole, in one piece, like every other line:
// Boost.JSON rounds some numbers differently when their text arrives in
// pieces, so feeding the pieces around each replaced exponent would change
// the value of an unrelated number elsewhere on the line. Only lines with an
// oversized exponent pay for the copy.
std::optional<boost::json::value> RequestParser::parseWithClampedExponents(std::string_view line,
                                                                          const bj::storage_ptr& storage) {
  std::string rewritten;
  rewritten.reserve(line.size());
  std::size_t at = 0;
  for (const Splice& splice : oversizedExponents(line)) {
    rewritten.append(line.substr(at, splice.begin - at)).append(splice.replacement);
    at = splice.end;
  }
  rewritten.append(line.substr(at));
  auto& p = impl_->parser;
  // The rewritten copy goes with this call: no text may stay in it.
  p.handler().startLine({}, 0);
  p.reset();
  p.handler().st.reset(storage);
  if (!feed(p, false, rewritten) || !p.done()) return std::nullopt;
  return p.handler().st.release();
}

std::optional<boost::json::value> parseRequest(std::string_view line) {
  RequestParser parser;
  return parser.parse(line);
}

}  // namespace korvel
