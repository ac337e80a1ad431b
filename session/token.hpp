#pragma once
// The session token: 128 bits from the system's generator, written as 32
// lowercase hex digits. The socket is named after a hash of it, so that a
// listing of the socket directory never shows a token.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::session {

// A fresh token, or nullopt when the system's generator cannot be read.
std::optional<std::string> newToken();

// Whether text has the form of a token (32 lowercase hex digits).
bool isTokenForm(std::string_view text);

// Compares two tokens in time that does not depend on where they differ.
bool tokensEqual(std::string_view a, std::string_view b);

// The file name of the session's socket: "korvel-" and 24 hex digits of the
// token's SHA-256, then ".sock".
std::string socketName(std::string_view token);

}  // namespace korvel::session
