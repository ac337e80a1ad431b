#pragma once
// The directory that holds this user's session sockets: $XDG_RUNTIME_DIR
// when set, else korvel-<uid> in $TMPDIR (or the system's temporary
// directory). It is made with mkdir and used only when lstat shows a
// directory, not a link, owned by this uid, with mode 0700.
#include <string>

#include <tl/expected.hpp>

namespace korvel::session {

struct SocketDir {
  std::string path;
  bool ours = false;  // made for sessions alone: removed once it is empty
};

// The verified directory, made first when create is set, or a message that
// says why it is refused. Without create, a directory that does not exist
// comes back with exists false (no session can be there).
struct SocketDirResult {
  SocketDir dir;
  bool exists = true;
};
tl::expected<SocketDirResult, std::string> socketDirectory(bool create);

// The directory's socket for a token.
std::string socketPath(const SocketDir& dir, const std::string& token);

// Removes the directory when it is ours and empty.
void removeIfEmpty(const SocketDir& dir);

}  // namespace korvel::session
