// The scan of a line too large to hold against the request parser.
//
// Sound: where the parser reads the text as an object, an id or kind the
// scan reports is the one the message loop would read there (the scan may
// know less, never something else). Whole: on the parser's own compact
// text of that object, the scan finds exactly the loop's id and kind. And
// the result does not depend on how the bytes are cut into pieces.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "core/wire/arguments.hpp"
#include "core/sys/limits.hpp"
#include "core/wire/header_scan.hpp"
#include "core/wire/request_parser.hpp"
#include "fuzz_check.hpp"

using namespace korvel;

namespace {

// The id and kind as the message loop reads them from a parsed object.
std::optional<std::uint64_t> loopId(const boost::json::object& object) {
  auto id = unsignedMember(object, "id");
  if (!id || *id < 1 || *id > kMaxRequestId) return std::nullopt;
  return id;
}

HeaderScan::Kind loopKind(const boost::json::object& object) {
  const auto* kind = findMember(object, "kind");
  if (kind == nullptr || !kind->is_string()) return HeaderScan::Kind::unknown;
  if (kind->get_string() == "request") return HeaderScan::Kind::request;
  if (kind->get_string() == "cancel") return HeaderScan::Kind::cancel;
  return HeaderScan::Kind::unknown;
}

HeaderScan scanWhole(std::string_view text) {
  HeaderScan scan;
  scan.feed(text);
  return scan;
}

// Pieces of 1 to 8 bytes, their lengths taken from the text itself.
HeaderScan scanInPieces(std::string_view text) {
  HeaderScan scan;
  for (std::size_t at = 0, i = 0; at < text.size(); ++i) {
    const std::size_t n = 1 + (static_cast<unsigned char>(text[i % text.size()]) & 7);
    scan.feed(text.substr(at, n));
    at += n;
  }
  return scan;
}

void check(std::string_view text) {
  const HeaderScan whole = scanWhole(text);
  const HeaderScan pieces = scanInPieces(text);
  FUZZ_CHECK(whole.id() == pieces.id());
  FUZZ_CHECK(whole.kind() == pieces.kind());

  static RequestParser parser;
  auto parsed = parser.parse(text);
  if (!parsed || !parsed->is_object()) return;
  const auto& object = parsed->get_object();
  const auto id = loopId(object);
  const auto kind = loopKind(object);
  if (whole.id()) FUZZ_CHECK(whole.id() == id);
  if (whole.kind() != HeaderScan::Kind::unknown) FUZZ_CHECK(whole.kind() == kind);

  const HeaderScan compact = scanWhole(boost::json::serialize(object));
  FUZZ_CHECK(compact.id() == id);
  FUZZ_CHECK(compact.kind() == kind);
}

}  // namespace

// The input alone, and as a member's value before and after an id and a
// kind, so that every JSON text of the corpus stands where a request's
// large member would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  check(R"({"data":)" + std::string(text) + R"(,"kind":"request","id":7})");
  check(R"({"id":9007199254740991,"kind":"cancel","data":)" + std::string(text) + "}");
  return 0;
}
