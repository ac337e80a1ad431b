#pragma once
// The directory that holds this user's session sockets: $XDG_RUNTIME_DIR
// when set, else korvel-<uid> in $TMPDIR (or the system's temporary
// directory). It is made with mkdir, opened without following a link, and
// used only when the open directory is owned by this uid with mode 0700.
// Every socket in it is then reached through that open directory, never by
// its path again, so that a path swapped after the check (for a link to
// another user's directory) leads nowhere.
#include <sys/types.h>

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/sys/unique_fd.hpp"

namespace korvel::session {

struct SocketDir {
  std::string path;
  bool ours = false;  // made for sessions alone: removed once it is empty
  korvel::UniqueFd fd;  // the directory, open and verified
};

// The verified directory, made first when create is set (and made again
// when another session's end removes it in between), or a message that says
// why it is refused. Without create, a directory that does not exist comes
// back with exists false (no session can be there).
struct SocketDirResult {
  SocketDir dir;
  bool exists = true;
};
tl::expected<SocketDirResult, std::string> socketDirectory(bool create);

// The names of the session sockets in the directory, sorted.
std::vector<std::string> socketNames(const SocketDir& dir);

// Removes the socket name when it is a socket of this uid: one whose daemon
// is gone. True when it was removed.
bool removeDeadSocket(const SocketDir& dir, const std::string& name);

// Removes the directory when it is ours and empty.
void removeIfEmpty(const SocketDir& dir);

}  // namespace korvel::session
