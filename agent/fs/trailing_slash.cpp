#include "fs/trailing_slash.hpp"

#include <sys/stat.h>

namespace korvel::fs {

std::string withoutTrailingSlashes(const std::string& path) {
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

bool linkBeforeTrailingSlash(const std::string& path) {
  if (path.empty() || path.back() != '/') return false;
  const std::string named = withoutTrailingSlashes(path);
  struct stat st {};
  return named != "/" && ::lstat(named.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace korvel::fs
