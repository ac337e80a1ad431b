#include "token.hpp"

#include <cstdint>

#include "platform.hpp"
#include "sha256.hpp"

namespace korvel::session {
namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  text.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 15]);
  }
  return text;
}

}  // namespace

std::optional<std::string> newToken() {
  std::uint8_t bits[16];
  if (!platform::fillRandom(bits, sizeof bits)) return std::nullopt;
  return hex(bits, sizeof bits);
}

bool isTokenForm(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool tokensEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Read through a volatile so the loop is not cut short at the first difference.
  volatile unsigned char result = difference;
  return result == 0;
}

std::string socketName(std::string_view token) {
  std::string input = "korvel-session:";
  input.append(token);
  auto digest = sha256(input);
  return "korvel-" + hex(digest.data(), 12) + ".sock";
}

}  // namespace korvel::session
