#pragma once
// Reply is the value a handler hands back and the writer puts on the wire.
// It is our own small tree rather than a JSON library value because two
// things matter on the way out: object members are written sorted by key
// (producers add them in any order), and byte payloads stay raw bytes until
// the writer streams them as Base64, so a 64 MiB file never exists twice.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/memory/byte_buffer.hpp"
#include "core/memory/memory_budget.hpp"
#include "core/sys/agent_error.hpp"

namespace korvel {

struct ReplyMember;

// Base64 text made before the reply is written, so that writing it is only
// a copy into the pipe (the output lock is held for that alone), with the
// budget its memory holds until the reply is gone. The members are
// destroyed in reverse order: the text's block goes back to the buffer cache
// before its reservation goes back to the budget, so the request that the
// budget then lets in finds that block kept instead of mapping a fresh one.
struct Base64Text {
  MemoryReservation memory;
  ByteBuffer text;
};

class Reply {
 public:
  using Array = std::vector<Reply>;
  using Object = std::vector<ReplyMember>;
  using Value = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, ByteBuffer,
                             std::shared_ptr<const Base64Text>, Array, Object>;

  // Defined below ReplyMember: the members' vector needs a complete type.
  // The destructor is out of line, in reply.cpp: inlined into every
  // handler it makes g++ 12 warn falsely about freeing a string's SSO buffer.
  Reply();
  Reply(std::nullptr_t);
  Reply(bool b);
  Reply(std::string s);
  Reply(std::string_view s);
  Reply(const char* s);
  Reply(const Reply&);
  Reply(Reply&&) noexcept;
  Reply& operator=(const Reply&);
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  static Reply unsignedInteger(std::uint64_t v);
  static Reply signedInteger(std::int64_t v);
  static Reply number(double v);
  // Written as the Base64 text of the bytes.
  static Reply bytes(ByteBuffer b);
  // Written as the given text, which must be canonical Base64: the same
  // line as bytes() of the bytes it encodes.
  static Reply base64(Base64Text t);
  static Reply array();
  static Reply object();

  // Builders for arrays and objects; calling them on another kind is a bug.
  Reply& push(Reply element);
  Reply& set(std::string key, Reply member);

  const Value& value() const { return value_; }
  Value& value() { return value_; }

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value_);
  }
  // The member named key of an object, or nullptr (for tests and callers
  // that inspect a result before it is written).
  const Reply* find(std::string_view key) const;

 private:
  explicit Reply(Value v);
  Value value_;
};

struct ReplyMember {
  std::string key;
  Reply value;
};

inline Reply::Reply() : value_(nullptr) {}
inline Reply::Reply(std::nullptr_t) : value_(nullptr) {}
inline Reply::Reply(bool b) : value_(b) {}
inline Reply::Reply(std::string s) : value_(std::move(s)) {}
inline Reply::Reply(std::string_view s) : value_(std::string(s)) {}
inline Reply::Reply(const char* s) : value_(std::string(s)) {}
inline Reply::Reply(Value v) : value_(std::move(v)) {}
inline Reply::Reply(const Reply&) = default;
inline Reply::Reply(Reply&&) noexcept = default;
inline Reply& Reply::operator=(const Reply&) = default;
inline Reply& Reply::operator=(Reply&&) noexcept = default;

inline Reply Reply::unsignedInteger(std::uint64_t v) { return Reply(Value(std::in_place_type<std::uint64_t>, v)); }
inline Reply Reply::signedInteger(std::int64_t v) { return Reply(Value(std::in_place_type<std::int64_t>, v)); }
inline Reply Reply::number(double v) { return Reply(Value(std::in_place_type<double>, v)); }
inline Reply Reply::bytes(ByteBuffer b) { return Reply(Value(std::in_place_type<ByteBuffer>, std::move(b))); }
inline Reply Reply::base64(Base64Text t) {
  return Reply(Value(std::in_place_type<std::shared_ptr<const Base64Text>>, std::make_shared<Base64Text>(std::move(t))));
}
inline Reply Reply::array() { return Reply(Value(std::in_place_type<Array>)); }
inline Reply Reply::object() { return Reply(Value(std::in_place_type<Object>)); }

inline Reply& Reply::push(Reply element) {
  std::get<Array>(value_).push_back(std::move(element));
  return *this;
}

inline Reply& Reply::set(std::string key, Reply member) {
  std::get<Object>(value_).push_back(ReplyMember{std::move(key), std::move(member)});
  return *this;
}

inline const Reply* Reply::find(std::string_view key) const {
  if (!is<Object>()) return nullptr;
  const Reply* found = nullptr;
  for (const auto& m : as<Object>())
    if (m.key == key) found = &m.value;
  return found;
}

// What every handler hands back: the result value or the error to answer.
using Outcome = Result<Reply>;

}  // namespace korvel
