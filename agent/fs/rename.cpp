// "rename": a path moved to "destination".
#include <cerrno>
#include <cstdio>

#include "fs/fs_methods.hpp"
#include "fs/trailing_slash.hpp"

namespace korvel::fs {

Outcome rename(const Request& request, const std::string& path) {
  auto destination = readPathArgument(request, "destination");
  if (!destination) return fail(std::move(destination.error()));
  // Where the system would follow "link/", it would move or replace what the
  // link points to.
  if (linkBeforeTrailingSlash(path) || linkBeforeTrailingSlash(*destination)) return fail(fromSystemError(ENOTDIR));
  if (::rename(path.c_str(), destination->c_str()) != 0) return fail(fromSystemError(errno));
  return Reply(nullptr);
}

}  // namespace korvel::fs
