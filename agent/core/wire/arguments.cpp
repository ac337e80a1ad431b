/*
 * Turns members of a parsed JSON request into typed arguments. Most readers start at findMember,
 * which folds null into absent, and the string, path and base64 readers build on one another, so a
 * failure in an inner reader reaches the caller with its message unchanged. The optional readers
 * test for presence first and then delegate, while the in-place decoder does its own lookup
 * because it writes into the request.
 */
#include "core/wire/arguments.hpp"

#include "core/wire/base64.hpp"

namespace korvel {

const boost::json::value* findMember(const Request& request, std::string_view key) {
  auto it = request.find(key);
  if (it == request.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

std::optional<std::uint64_t> unsignedMember(const Request& request, std::string_view key) {
  const auto* v = findMember(request, key);
  if (v == nullptr || !v->is_uint64()) return std::nullopt;
  return v->get_uint64();
}

// The view points into the request's own string, so it dangles once that member is changed or
// destroyed.
Result<std::string_view> readStringArgument(const Request& request, std::string_view key) {
  const auto* v = findMember(request, key);
  if (v == nullptr || !v->is_string()) return fail(invalidArgument(kMissingString));
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

Result<std::string> readPathArgument(const Request& request, std::string_view key) {
  auto text = readStringArgument(request, key);
  if (!text) return fail(std::move(text.error()));
  std::string_view path = *text;
  // The text is valid UTF-8 already, so a byte search finds exactly the
  // three refused characters.
  if (path.empty() || path.front() != '/' || path.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
    return fail(invalidArgument(kBadPath));
  // Copies the text, so the path outlives the request.
  return std::string(path);
}

Result<std::optional<std::string>> readOptionalPathArgument(const Request& request, std::string_view key) {
  // Absence is a success holding an empty optional; a present member of the wrong type still fails
  // below.
  if (findMember(request, key) == nullptr) return std::optional<std::string>{};
  auto path = readPathArgument(request, key);
  if (!path) return fail(std::move(path.error()));
  return std::optional<std::string>(std::move(*path));
}

Result<ByteBuffer> readBase64Argument(const Request& request, std::string_view key) {
  auto text = readStringArgument(request, key);
  if (!text) return fail(std::move(text.error()));
  auto bytes = base64::decode(*text);
  if (!bytes) return fail(invalidArgument(kBadBase64));
  return std::move(*bytes);
}

Result<std::span<const std::uint8_t>> decodeBase64ArgumentInPlace(Request& request, std::string_view key,
                                                                  std::span<char> inLine) {
  // findMember yields only a const value; a null member still fails here, as it is no string.
  auto it = request.find(key);
  if (it == request.end() || !it->value().is_string()) return fail(invalidArgument(kMissingString));
  auto& member = it->value().get_string();
  // The member must be a string even when inLine supplies the text.
  const std::span<char> text = inLine.empty() ? std::span<char>(member.data(), member.size()) : inLine;
  auto size = base64::decodeInPlace(text.data(), text.size());
  if (!size) return fail(invalidArgument(kBadBase64));
  // Only the front of the text is viewed: 8 characters ending in one "=" give 5 bytes. With inLine
  // the view lasts only as long as that buffer.
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), *size);
}

Result<std::optional<ByteBuffer>> readOptionalBase64Argument(const Request& request, std::string_view key) {
  if (findMember(request, key) == nullptr) return std::optional<ByteBuffer>{};
  auto bytes = readBase64Argument(request, key);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::optional<ByteBuffer>(std::move(*bytes));
}

// Only a JSON true counts; 1 or "true" reads as false.
bool readFlagArgument(const Request& request, std::string_view key) {
  const auto* v = findMember(request, key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

std::uint64_t readUnsignedArgument(const Request& request, std::string_view key, std::uint64_t fallback) {
  return unsignedMember(request, key).value_or(fallback);
}

std::uint32_t readModeArgument(const Request& request, std::uint32_t fallback) {
  // The mask also applies to the fallback: 0x101FF becomes 0x01FF.
  return static_cast<std::uint32_t>(readUnsignedArgument(request, "mode", fallback) & 0xFFFF);
}

}  // namespace korvel
