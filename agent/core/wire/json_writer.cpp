#include "core/wire/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/wire/base64.hpp"
#include "core/wire/shortest_double.hpp"

namespace korvel::json {
namespace {

constexpr std::size_t kChunk = 1 << 16;

// Collects small pieces so the sink sees a few large writes; without a sink
// it appends everything to a caller's text instead.
class Buffered {
 public:
  // With a sink the whole chunk is taken before the first piece goes out:
  // a text streamed to the wire must not run out of memory halfway, which
  // would leave half a line there. Short replies, most of them a few
  // hundred bytes, are appended to a text of their own size instead: a C
  // library that maps every 64 KiB block afresh (musl) would otherwise map
  // and unmap one per reply, each unmap a TLB shootdown across every core
  // running a worker.
  explicit Buffered(const Sink& sink, const Sink* madeAhead = nullptr)
      : sink_(&sink), madeAhead_(madeAhead), buffer_(&own_) {
    own_.reserve(kChunk);
  }
  explicit Buffered(std::string& text) : buffer_(&text) {}
  ~Buffered() { flush(); }
  void put(std::string_view s) {
    if (sink_ != nullptr && buffer_->size() + s.size() > kChunk) {
      flush();
      if (s.size() >= kChunk) {
        (*sink_)(s);
        return;
      }
    }
    buffer_->append(s);
  }
  // A text made ahead that the value alone holds: to its own sink where
  // there is one, after what came before it.
  void putMadeAhead(std::string_view s) {
    if (madeAhead_ == nullptr) return put(s);
    flush();
    (*madeAhead_)(s);
  }
  void put(char c) {
    if (sink_ != nullptr && buffer_->size() + 1 > kChunk) flush();
    buffer_->push_back(c);
  }
  void flush() {
    if (sink_ == nullptr) return;
    if (!buffer_->empty()) (*sink_)(*buffer_);
    buffer_->clear();
  }

 private:
  const Sink* sink_ = nullptr;
  const Sink* madeAhead_ = nullptr;
  std::string own_;
  std::string* buffer_;
};

// The escape text for a byte that needs one, or 0 for a raw byte.
inline std::size_t escapedLength(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\t': case '\n': case '\f': case '\r':
      return 2;
    default:
      return c < 0x20 ? 6 : 0;
  }
}

std::size_t stringSize(std::string_view s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    std::size_t e = escapedLength(c);
    n += e == 0 ? 1 : e;
  }
  return n;
}

void writeString(std::string_view s, Buffered& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.put('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (escapedLength(c) == 0) continue;
    out.put(s.substr(start, i - start));
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\t': out.put("\\t"); break;
      case '\n': out.put("\\n"); break;
      case '\f': out.put("\\f"); break;
      case '\r': out.put("\\r"); break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.put(std::string_view(esc, 6));
      }
    }
    start = i + 1;
  }
  out.put(s.substr(start));
  out.put('"');
}

// Formats a number into buf; returns its length. Doubles use the shortest
// text that reads back to the same value, in positional notation, with ".0"
// added to whole values; a value that is not finite is written as null.
struct NumberText {
  char buf[400];
  std::size_t len = 0;
};
static_assert(sizeof NumberText::buf >= kShortestFixedCapacity + 2, "room for the text and \".0\"");

NumberText formatDouble(double v) {
  NumberText t;
  if (!std::isfinite(v)) {
    std::string_view null = "null";
    std::copy(null.begin(), null.end(), t.buf);
    t.len = null.size();
    return t;
  }
#if defined(__ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__) && __ENVIRONMENT_MAC_OS_X_VERSION_MIN_REQUIRED__ < 130300
  // Apple's libc++ offers the floating-point to_chars only from macOS 13.3
  // on; the agent's own formatter writes the same text, at some cost.
  t.len = formatShortestFixed(v, t.buf);
#else
  auto r = std::to_chars(t.buf, t.buf + sizeof t.buf - 2, v, std::chars_format::fixed);
  t.len = static_cast<std::size_t>(r.ptr - t.buf);
#endif
  if (std::string_view(t.buf, t.len).find('.') == std::string_view::npos) {
    t.buf[t.len++] = '.';
    t.buf[t.len++] = '0';
  }
  return t;
}

template <class Int>
NumberText formatInteger(Int v) {
  NumberText t;
  auto r = std::to_chars(t.buf, t.buf + sizeof t.buf, v);
  t.len = static_cast<std::size_t>(r.ptr - t.buf);
  return t;
}

struct SizeVisitor {
  std::size_t operator()(std::nullptr_t) const { return 4; }
  std::size_t operator()(bool b) const { return b ? 4 : 5; }
  std::size_t operator()(std::uint64_t v) const { return formatInteger(v).len; }
  std::size_t operator()(std::int64_t v) const { return formatInteger(v).len; }
  std::size_t operator()(double v) const { return formatDouble(v).len; }
  std::size_t operator()(const std::string& s) const { return stringSize(s); }
  std::size_t operator()(const ByteBuffer& b) const { return base64::encodedSize(b.size()) + 2; }
  std::size_t operator()(const std::shared_ptr<const Base64Text>& t) const { return t->text.size() + 2; }
  std::size_t operator()(const Reply::Array& a) const {
    std::size_t n = 2 + (a.empty() ? 0 : a.size() - 1);
    for (const auto& e : a) n += serializedSize(e);
    return n;
  }
  std::size_t operator()(const Reply::Object& o) const {
    std::size_t n = 2 + (o.empty() ? 0 : o.size() - 1);
    for (const auto& m : o) n += stringSize(m.key) + 1 + serializedSize(m.value);
    return n;
  }
};

void write(const Reply& value, Buffered& out);

void writeBytes(const ByteBuffer& bytes, Buffered& out) {
  // Whole groups of three bytes per piece keep the padding at the very end.
  constexpr std::size_t kIn = kChunk / 4 * 3;
  char encoded[kChunk];
  out.put('"');
  for (std::size_t i = 0; i < bytes.size(); i += kIn) {
    std::size_t n = std::min(kIn, bytes.size() - i);
    base64::encodeInto(bytes.data() + i, n, encoded);
    out.put(std::string_view(encoded, base64::encodedSize(n)));
  }
  out.put('"');
}

struct WriteVisitor {
  Buffered& out;
  void operator()(std::nullptr_t) const { out.put("null"); }
  void operator()(bool b) const { out.put(b ? "true" : "false"); }
  void operator()(std::uint64_t v) const { put(formatInteger(v)); }
  void operator()(std::int64_t v) const { put(formatInteger(v)); }
  void operator()(double v) const { put(formatDouble(v)); }
  void operator()(const std::string& s) const { writeString(s, out); }
  void operator()(const ByteBuffer& b) const { writeBytes(b, out); }
  void operator()(const std::shared_ptr<const Base64Text>& t) const {
    const std::string_view text(reinterpret_cast<const char*>(t->text.data()), t->text.size());
    out.put('"');
    // Shared with another value, the text may outlive this one: only
    // copies of it may leave.
    if (t.use_count() == 1)
      out.putMadeAhead(text);
    else
      out.put(text);
    out.put('"');
  }
  void operator()(const Reply::Array& a) const {
    out.put('[');
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i != 0) out.put(',');
      write(a[i], out);
    }
    out.put(']');
  }
  void operator()(const Reply::Object& o) const {
    out.put('{');
    for (std::size_t i = 0; i < o.size(); ++i) {
      if (i != 0) out.put(',');
      writeString(o[i].key, out);
      out.put(':');
      write(o[i].value, out);
    }
    out.put('}');
  }
  void put(const NumberText& t) const { out.put(std::string_view(t.buf, t.len)); }
};

void write(const Reply& value, Buffered& out) { std::visit(WriteVisitor{out}, value.value()); }

}  // namespace

void sortKeys(Reply& value) {
  if (auto* a = std::get_if<Reply::Array>(&value.value())) {
    for (auto& e : *a) sortKeys(e);
  } else if (auto* o = std::get_if<Reply::Object>(&value.value())) {
    std::stable_sort(o->begin(), o->end(), [](const ReplyMember& x, const ReplyMember& y) { return x.key < y.key; });
    for (auto& m : *o) sortKeys(m.value);
  }
}

std::size_t serializedSize(const Reply& value) { return std::visit(SizeVisitor{}, value.value()); }

void writeTo(const Reply& value, const Sink& sink) {
  Buffered out(sink);
  write(value, out);
}

void writeTo(const Reply& value, const Sink& sink, const Sink& madeAhead) {
  Buffered out(sink, &madeAhead);
  write(value, out);
}

void appendTo(const Reply& value, std::string& text) {
  Buffered out(text);
  write(value, out);
}

std::string toString(Reply value) {
  sortKeys(value);
  std::string text;
  text.reserve(serializedSize(value));
  writeTo(value, [&](std::string_view s) { text.append(s); });
  return text;
}

}  // namespace korvel::json
