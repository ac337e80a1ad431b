#pragma once
// The whole numbers of the command line and of the session requests.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::session {

// A decimal unsigned integer that is the whole of text (no sign, no
// spaces), or nothing.
inline std::optional<std::uint64_t> parseWholeNumber(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace korvel::session
