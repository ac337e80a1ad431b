#include "core/wire/header_scan.hpp"

#include "core/sys/limits.hpp"

namespace korvel {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

void HeaderScan::feed(std::string_view bytes) noexcept {
  for (char c : bytes) step(c);
}

void HeaderScan::step(char c) noexcept {
  auto capture = [this](char b) {
    if (capturedLength_ < kCaptured)
      captured_[capturedLength_++] = b;
    else
      capturedLength_ = kCaptured + 1;
  };
  switch (phase_) {
    case Phase::start:
      if (c == '{')
        phase_ = Phase::key;
      else if (!isSpace(c))
        phase_ = Phase::broken;
      return;
    case Phase::key:
      if (c == '"') {
        phase_ = Phase::inKey;
        capturedLength_ = 0;
        plain_ = true;
      } else if (c == '}') {
        phase_ = Phase::end;
      } else if (!isSpace(c)) {
        phase_ = Phase::broken;
      }
      return;
    case Phase::inKey:
    case Phase::inString:
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
        plain_ = false;
      } else if (c != '"') {
        capture(c);
      } else if (phase_ == Phase::inKey) {
        const std::string_view key = plain_ && capturedLength_ <= kCaptured
                                         ? std::string_view(captured_, capturedLength_)
                                         : std::string_view();
        member_ = key == "id" ? Member::id : key == "kind" ? Member::kind : Member::other;
        phase_ = Phase::colon;
      } else {
        endValue();
      }
      return;
    case Phase::colon:
      if (c == ':')
        phase_ = Phase::value;
      else if (!isSpace(c))
        phase_ = Phase::broken;
      return;
    case Phase::value:
      if (!isSpace(c)) beginValue(c);
      return;
    case Phase::inScalar:
      if (isSpace(c) || c == ',' || c == '}') {
        endValue();
        step(c);
      } else {
        capture(c);
      }
      return;
    case Phase::nested:
      if (inNestedString_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          inNestedString_ = false;
      } else if (c == '"') {
        inNestedString_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        if (--depth_ == 0) endValue();
      }
      return;
    case Phase::next:
      if (c == ',')
        phase_ = Phase::key;
      else if (c == '}')
        phase_ = Phase::end;
      else if (!isSpace(c))
        phase_ = Phase::broken;
      return;
    case Phase::end:
      if (!isSpace(c)) phase_ = Phase::broken;
      return;
    case Phase::broken:
      return;
  }
}

void HeaderScan::beginValue(char c) noexcept {
  capturedLength_ = 0;
  plain_ = true;
  if (c == '"') {
    phase_ = Phase::inString;
  } else if (c == '{' || c == '[') {
    phase_ = Phase::nested;
    depth_ = 1;
    inNestedString_ = false;
  } else {
    phase_ = Phase::inScalar;
    captured_[capturedLength_++] = c;
  }
}

// Records the value just read for its member (the last one wins), then
// expects a comma or the end of the object.
void HeaderScan::endValue() noexcept {
  const bool wasString = phase_ == Phase::inString;
  const bool wasScalar = phase_ == Phase::inScalar;
  phase_ = Phase::next;
  const std::string_view text = plain_ && capturedLength_ <= kCaptured ? std::string_view(captured_, capturedLength_)
                                                                      : std::string_view();
  if (member_ == Member::kind) {
    kind_ = !wasString             ? Kind::unknown
            : text == "request"    ? Kind::request
            : text == "cancel"     ? Kind::cancel
                                   : Kind::unknown;
  } else if (member_ == Member::id) {
    id_.reset();
    // Digits only, no leading zero: the one form the parser reads as an
    // unsigned integer.
    if (!wasScalar || text.empty() || text.size() > 16 || text.front() == '0') return;
    std::uint64_t value = 0;
    for (char d : text) {
      if (d < '0' || d > '9') return;
      value = value * 10 + static_cast<std::uint64_t>(d - '0');
    }
    if (value <= kMaxRequestId) id_ = value;
  }
}

std::optional<std::uint64_t> HeaderScan::id() const noexcept {
  return phase_ == Phase::end ? id_ : std::nullopt;
}

HeaderScan::Kind HeaderScan::kind() const noexcept { return phase_ == Phase::end ? kind_ : Kind::unknown; }

}  // namespace korvel
