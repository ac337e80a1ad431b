#pragma once
// Reads one request line into an owned JSON value. Numbers are classified the
// way the protocol needs them: a number with digits only is kind uint64 (the
// only form that counts as an integer argument), a negative integer is int64,
// and everything else, "-0" included, is a double, also when its exponent
// is too large for any number type (the value is then infinite or zero). Objects nest at most 127
// levels deep; the last of duplicate keys wins.
#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "core/sys/limits.hpp"

namespace korvel {

class RequestParser {
 public:
  static constexpr std::size_t kMaxDepth = kMaxNesting;

  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // nullopt for any text that is not exactly one JSON value surrounded by
  // optional white space (space, tab, CR, LF). Throws std::bad_alloc when
  // the system has no memory for the value; the parser has then given back
  // all it held for the line and is ready for the next.
  std::optional<boost::json::value> parse(std::string_view line);
  // The same, the value's memory taken from storage (a request's arena).
  std::optional<boost::json::value> parse(std::string_view line, boost::json::storage_ptr storage);

  // The text of a "writeFile" is nearly the whole line; copying it out would
  // touch as much fresh memory again. Where the last top-level "data" member
  // is a string of at least kDataInLineFrom bytes that the line holds as it
  // is (no escapes), the value has "" in its place and dataInLine views the
  // text in line; dataInLine is empty otherwise. The caller then owns line's
  // bytes for as long as it uses the text (core/wire/line_reader.hpp). A
  // smaller from serves the fuzzer, which seldom makes a text of 1 MiB.
  static constexpr std::size_t kDataInLineFrom = std::size_t{1} << 20;
  std::optional<boost::json::value> parse(std::string_view line, boost::json::storage_ptr storage,
                                          std::string_view& dataInLine, std::size_t from = kDataInLineFrom);

 private:
  std::optional<boost::json::value> parseKeeping(std::string_view line, const boost::json::storage_ptr& storage,
                                                 std::string_view& dataInLine, std::size_t from);
  std::optional<boost::json::value> parseOnce(std::string_view line, const boost::json::storage_ptr& storage);
  std::optional<boost::json::value> parseWithClampedExponents(std::string_view line,
                                                              const boost::json::storage_ptr& storage);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Convenience for tests and tools: one parse with a fresh parser.
std::optional<boost::json::value> parseRequest(std::string_view line);

}  // namespace korvel
