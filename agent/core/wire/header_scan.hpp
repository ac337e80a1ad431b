#pragma once
// What can be told of a request line that was never held or parsed whole
// (it did not fit in memory): its top-level "id" and "kind", found by a scan
// that sees the line's bytes once, in pieces as they arrive, and keeps only a
// few bytes of its own. The scan follows strings, escapes and nesting and
// takes the last of repeated keys, as the parser does; it checks no more of
// the JSON than that. Anything it cannot be sure of (an escape in a key or
// in "kind", a number with a sign, fraction or exponent, a line that is no
// object or holds more after it) leaves the id or kind unknown, never a
// guess.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel {

class HeaderScan {
 public:
  enum class Kind { unknown, request, cancel };

  // The next bytes of the line, in order; the line feed may be among them.
  void feed(std::string_view bytes) noexcept;

  // The id, when the line is one closed object whose last top-level "id" is
  // an integer from 1 to kMaxRequestId written with digits only.
  std::optional<std::uint64_t> id() const noexcept;
  // The last top-level "kind", when the line is one closed object.
  Kind kind() const noexcept;

 private:
  // Where the scan stands at the top level of the object; inside a nested
  // value only its depth and strings count.
  enum class Phase { start, key, inKey, colon, value, inString, inScalar, nested, next, end, broken };
  // The member whose value is being read.
  enum class Member { other, id, kind };
  // Long enough for the longest id (16 digits) and kind ("request"): a
  // longer value is neither.
  static constexpr std::size_t kCaptured = 20;

  void step(char c) noexcept;
  void beginValue(char c) noexcept;
  void endValue() noexcept;

  Phase phase_ = Phase::start;
  Member member_ = Member::other;
  bool escaped_ = false;      // the byte before was an unpaired backslash
  bool inNestedString_ = false;
  bool plain_ = true;         // the key or value read so far had no escape
  std::size_t depth_ = 0;     // nesting below the top-level object
  char captured_[kCaptured] = {};
  std::size_t capturedLength_ = 0;  // kCaptured + 1: too long
  std::optional<std::uint64_t> id_;
  Kind kind_ = Kind::unknown;
};

}  // namespace korvel
