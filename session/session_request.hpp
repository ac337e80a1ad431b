#pragma once
// The one request line a client sends first on the session socket:
//   attach TOKEN RECEIVED | end TOKEN | info
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::session {

struct SessionRequest {
  std::string verb;  // "attach", "end" or "info"
  std::string token;
  std::uint64_t received = 0;
};

// The request that line (without its line feed) is, or nothing when it is
// none of the three.
std::optional<SessionRequest> parseSessionRequest(std::string_view line);

// The request lines, line feed included.
std::string attachRequest(std::string_view token, std::uint64_t received);
std::string endRequest(std::string_view token);
std::string infoRequest();

}  // namespace korvel::session
