#pragma once
// SHA-256 of a byte string, for names derived from a secret that must not
// reveal it.
#include <array>
#include <cstdint>
#include <string_view>

namespace korvel::session {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace korvel::session
