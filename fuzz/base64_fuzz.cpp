// Base64 both ways. Any bytes encode to text that decodes back to them, also
// when encoded in pieces of whole groups as the writer streams payloads; any
// text the decoder accepts is canonical, so it re-encodes to itself. Every
// code path the CPU runs writes the same text and judges any input the same.
#include <cstdint>
#include <string_view>

#include "core/wire/base64.hpp"
#include "fuzz_check.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text = base64::encode(data, size);
  FUZZ_CHECK(text.size() == base64::encodedSize(size));
  auto back = base64::decode(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->size() == size);
  FUZZ_CHECK(std::equal(back->begin(), back->end(), data));

  // Streamed: pieces of 3 * k bytes, k taken from the input.
  std::size_t piece = 3 * (size == 0 ? 1 : data[0] % 7 + 1);
  std::string streamed(base64::encodedSize(size), '\0');
  for (std::size_t i = 0; i < size; i += piece) {
    std::size_t n = std::min(piece, size - i);
    base64::encodeInto(data + i, n, streamed.data() + i / 3 * 4);
  }
  FUZZ_CHECK(streamed == text);

  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto decoded = base64::decode(input)) {
    FUZZ_CHECK(decoded->size() == size / 4 * 3 - (size == 0 ? 0 : (input.back() == '=') + (input[size - 2] == '=')));
    FUZZ_CHECK(base64::encode(decoded->data(), decoded->size()) == input);
  }

  const auto portable = base64::decode(input, base64::Path::portable);
  for (base64::Path path : base64::paths()) {
    std::string other(text.size(), '\0');
    base64::encodeInto(data, size, other.data(), path);
    FUZZ_CHECK(other == text);
    const auto decoded = base64::decode(input, path);
    FUZZ_CHECK(decoded.has_value() == portable.has_value());
    FUZZ_CHECK(!decoded || *decoded == *portable);
  }
  return 0;
}
