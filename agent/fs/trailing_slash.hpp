#pragma once
// A trailing slash makes the system follow a final symbolic link: "link/"
// names the directory the link points to, while "link" names the link. A
// host that appends "/" to directory paths must not reach through a link
// that way into a directory outside the tree it works on, so the methods
// that change what a path names refuse such a path with ENOTDIR, as Linux's
// rmdir and rename do: "link/" is not a directory, it is a link.
#include <string>

namespace korvel::fs {

// path without its trailing slashes; "/" (or "//") stays "/".
std::string withoutTrailingSlashes(const std::string& path);

// True when path ends in a slash and, with the slashes removed, names a
// symbolic link (examined, not followed).
bool linkBeforeTrailingSlash(const std::string& path);

}  // namespace korvel::fs
