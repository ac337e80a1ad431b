// The Base64 codec with nothing of the agent but its foundations.
#include <cstdint>
#include <cstring>

#include "core/wire/base64.hpp"

int main() {
  const std::uint8_t bytes[] = {'k', 'o', 'r', 'v', 'e', 'l'};
  std::string text = korvel::base64::encode(bytes, sizeof bytes);
  auto back = korvel::base64::decode(text);
  bool same = text == "a29ydmVs" && back && back->size() == sizeof bytes &&
              std::memcmp(back->data(), bytes, sizeof bytes) == 0;
  return same ? 0 : 1;
}
