#include "core/request_parser.hpp"

#include <new>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/memory_resource.hpp>
#include <boost/json/value_stack.hpp>

#include "core/large_blocks.hpp"

namespace korvel {
namespace {

namespace bj = boost::json;

// The stock handler of boost::json::parser, except for numbers.
struct ClassifyingHandler {
  static constexpr std::size_t max_object_size = bj::object::max_size();
  static constexpr std::size_t max_array_size = bj::array::max_size();
  static constexpr std::size_t max_key_size = bj::string::max_size();
  static constexpr std::size_t max_string_size = bj::string::max_size();

  bj::value_stack st;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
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
  bool on_double(double d, bj::string_view, bj::error_code&) {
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

// Where a request's values live. A large string (the Base64 text of a 64 MiB
// "writeFile" is 89 MB) takes a kept large block, so the one copy parsing
// makes of it does not fault in fresh pages; everything else goes to the
// ordinary allocator, as with the default resource.
class RequestMemory final : public bj::memory_resource {
  static bool isLarge(std::size_t bytes, std::size_t align) noexcept {
    return bytes >= large_blocks::kMinBytes && align <= alignof(std::max_align_t);
  }
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (isLarge(bytes, align)) return large_blocks::allocate(bytes);
    if (align > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(align));
    return ::operator new(bytes);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    if (isLarge(bytes, align))
      large_blocks::release(p);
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

}  // namespace

struct RequestParser::Impl {
  bj::basic_parser<ClassifyingHandler> parser{strictOptions()};
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}
RequestParser::~RequestParser() = default;

std::optional<boost::json::value> RequestParser::parse(std::string_view line) {
  auto& p = impl_->parser;
  p.reset();
  p.handler().st.reset(requestStorage());
  bj::error_code ec;
  std::size_t n = p.write_some(false, line.data(), line.size(), ec);
  if (ec || n != line.size() || !p.done()) return std::nullopt;
  return p.handler().st.release();
}

std::optional<boost::json::value> parseRequest(std::string_view line) {
  RequestParser parser;
  return parser.parse(line);
}

}  // namespace korvel
