#pragma once
// The "exclude" member of a watch: relative path prefixes whose changes are
// not reported. A prefix counts whole components: ".git/objects" excludes
// ".git/objects" and everything below it, not ".git/objects-old".
#include <string>
#include <string_view>
#include <vector>

#include "core/wire/arguments.hpp"

namespace korvel::fs {

inline constexpr std::string_view kBadExcludeList = "Invalid exclude list";
inline constexpr std::string_view kBadExcludePrefix = "Invalid exclude prefix";

class ExcludeList {
 public:
  // Absent or null: nothing excluded. Otherwise an array of strings, each
  // relative (not empty, no leading "/"); trailing slashes are dropped, so
  // "build/" is "build".
  static Result<ExcludeList> read(const Request& request);

  bool matches(std::string_view path) const noexcept;

 private:
  std::vector<std::string> prefixes_;
};

}  // namespace korvel::fs
