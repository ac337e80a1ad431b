#pragma once
// Readers for request members. A member is found by exact key; a null member
// counts as absent. Strict readers fail with "EINVAL" and a fixed message;
// lenient readers (flag, unsigned) fall back to their default silently.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/memory/byte_buffer.hpp"
#include "core/sys/agent_error.hpp"
#include "core/sys/limits.hpp"

namespace korvel {

using Request = boost::json::object;

inline constexpr std::string_view kMissingString = "Missing string argument";
inline constexpr std::string_view kBadPath = "Choose an absolute path without control characters";
inline constexpr std::string_view kBadBase64 = "Invalid base64 bytes";

// The member's value, or nullptr when it is absent or null. With duplicate
// keys the parser has already kept the last one.
const boost::json::value* findMember(const Request& request, std::string_view key);

// The member as an unsigned integer (digits only, no sign, fraction or
// exponent), or nullopt for every other form.
std::optional<std::uint64_t> unsignedMember(const Request& request, std::string_view key);

Result<std::string_view> readStringArgument(const Request& request, std::string_view key);
Result<std::string> readPathArgument(const Request& request, std::string_view key);
Result<std::optional<std::string>> readOptionalPathArgument(const Request& request, std::string_view key);
Result<ByteBuffer> readBase64Argument(const Request& request, std::string_view key);
Result<std::optional<ByteBuffer>> readOptionalBase64Argument(const Request& request, std::string_view key);
// readBase64Argument for a request its handler owns: the member's text is
// decoded over itself and the bytes are viewed where they lie, valid while
// the request lives. A 64 MiB "writeFile" so needs no second buffer. After
// a failure the member holds no meaningful text. inLine, when not empty, is
// the member's text where it stayed in its line (RequestParser's
// dataInLine), and is decoded over itself instead.
Result<std::span<const std::uint8_t>> decodeBase64ArgumentInPlace(Request& request, std::string_view key,
                                                                  std::span<char> inLine = {});

bool readFlagArgument(const Request& request, std::string_view key);
std::uint64_t readUnsignedArgument(const Request& request, std::string_view key, std::uint64_t fallback);

// "mode": the low 16 bits of the unsigned argument.
std::uint32_t readModeArgument(const Request& request, std::uint32_t fallback);

}  // namespace korvel
