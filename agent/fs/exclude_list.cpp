#include "fs/exclude_list.hpp"

namespace korvel::fs {

Result<ExcludeList> ExcludeList::read(const Request& request) {
  ExcludeList list;
  const auto* member = findMember(request, "exclude");
  if (member == nullptr) return list;
  if (!member->is_array()) return fail(invalidArgument(kBadExcludeList));
  for (const auto& element : member->get_array()) {
    if (!element.is_string()) return fail(invalidArgument(kBadExcludePrefix));
    std::string_view prefix(element.get_string().data(), element.get_string().size());
    if (prefix.empty() || prefix.front() == '/') return fail(invalidArgument(kBadExcludePrefix));
    while (prefix.back() == '/') prefix.remove_suffix(1);  // stops at the first byte, which is no "/"
    list.prefixes_.emplace_back(prefix);
  }
  return list;
}

bool ExcludeList::matches(std::string_view path) const noexcept {
  for (const auto& prefix : prefixes_) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
    if (path.size() == prefix.size() || path[prefix.size()] == '/') return true;
  }
  return false;
}

}  // namespace korvel::fs
