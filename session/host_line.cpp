#include "host_line.hpp"

#include <boost/json.hpp>

namespace korvel::session {
namespace {

// An ack or end line names its kind as the string "ack" or "end", quotes
// included, or spells it with an escape; a line with neither is passed on
// without parsing (Base64 data holds no quote or backslash, so a large
// write never is parsed here).
bool mayBeSessionLine(std::string_view line) {
  return line.find("\"ack\"") != std::string_view::npos || line.find("\"end\"") != std::string_view::npos ||
         line.find('\\') != std::string_view::npos;
}

}  // namespace

HostLine classifyHostLine(std::string_view line) {
  if (!mayBeSessionLine(line)) return {};
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) return {};
  const auto& object = value.get_object();
  const auto* kind = object.if_contains("kind");
  if (kind == nullptr || !kind->is_string()) return {};
  if (kind->get_string() == "end") return {HostLine::Kind::end, 0};
  if (kind->get_string() != "ack") return {};
  HostLine ack{HostLine::Kind::ack, 0};
  const auto* received = object.if_contains("received");
  if (received != nullptr && received->is_uint64()) ack.received = received->get_uint64();
  if (received != nullptr && received->is_int64() && received->get_int64() > 0)
    ack.received = static_cast<std::uint64_t>(received->get_int64());
  return ack;
}

}  // namespace korvel::session
