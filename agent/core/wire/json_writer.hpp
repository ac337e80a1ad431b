#pragma once
// Compact JSON for replies: members sorted bytewise by key at every depth,
// exactly the escape set of the protocol ("/" and non-ASCII raw), doubles in
// the shortest round-trip form with ".0" on whole values, and byte payloads
// as Base64 produced while writing.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/wire/reply.hpp"

namespace korvel::json {

// Sorts the members of every object by key (stable, so the order of equal
// keys is kept). The writer expects sorted input.
void sortKeys(Reply& value);

// The exact length of the text writeTo produces.
std::size_t serializedSize(const Reply& value);

// Streams the text in pieces; a piece is only valid during the call. Any
// memory it needs is taken before the first piece, so a std::bad_alloc
// never comes with part of the text already out.
using Sink = std::function<void(std::string_view)>;
void writeTo(const Reply& value, const Sink& sink);

// writeTo, except that the text of a Base64Text that value alone holds goes
// to madeAhead whole, as the memory of that text itself: those bytes stay as
// they are until value is destroyed, and value's owner may let something
// else keep referring to its pages until then.
void writeTo(const Reply& value, const Sink& sink, const Sink& madeAhead);

// Appends the text to text, without the pieces and their 64 KiB buffer.
void appendTo(const Reply& value, std::string& text);

// The whole text at once (tests, small values).
std::string toString(Reply value);

}  // namespace korvel::json
