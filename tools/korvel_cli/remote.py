"""The POSIX sh that korvel runs on an ssh host: the launchers of the agent
and of korvel-session, and the pieces the install script shares with them.
Plain sh, so that a host without bash works."""


def remote_dir_setup(variable):
    """sh text that sets variable to the remote directory given as $1: an
    absolute path, or one relative to HOME ("~/..." or a bare relative name)."""
    return (
        'case ${{1:-}} in "") {0}=$HOME/.cache/korvel;; /*) {0}=$1;; "~") {0}=$HOME;; '
        '"~/"*) {0}=$HOME/${{1#"~/"}};; *) {0}=$HOME/$1;; esac\n'.format(variable)
    )


# The file in the remote directory that names the installed copies by their
# SHA-256 (the agent's on the first line, korvel-session's on the second),
# one per kind of machine, since a home may be shared between hosts.
CURRENT_FILE = 'c=$r/current-$(uname -sm | tr " /" "__")\n'

# sha FILE sets h to FILE's SHA-256 with whichever tool the host has; it
# fails when there is none.
SHA256_FUNCTION = r"""
sha() {
  if h=$(sha256sum "$1" 2>/dev/null); then :
  elif h=$(shasum -a 256 "$1" 2>/dev/null); then :
  elif h=$(openssl dgst -sha256 -r "$1" 2>/dev/null); then :
  else return 1; fi
  h=${h%% *}
}
"""

# verified NAME FILE SHA ends the script with status 126 (as a shell answers
# for a program it cannot run) unless FILE's SHA-256 is SHA: a cached copy
# that changed after install is not started.
VERIFIED_FUNCTION = SHA256_FUNCTION + r"""
verified() {
  sha "$2" || { echo "$1: no sha256sum, shasum or openssl to check $2" >&2; exit 126; }
  [ "$h" = "$3" ] && return
  echo "$1: $2 has changed since it was installed (SHA-256 $h, not $3)" >&2
  exit 126
}
"""

# What the remote shell runs without --remote-agent: the copy that "install"
# put into the remote directory, once its SHA-256 is checked, else the agent
# on the remote PATH. Plain POSIX sh, so that a host without bash works.
LAUNCHER = remote_dir_setup("r") + CURRENT_FILE + VERIFIED_FUNCTION + r"""
s=
[ -r "$c" ] && IFS= read -r s < "$c"
case $s in
  *[!0-9a-f]*|"") ;;
  *) a=$r/$s/korvel-remote-helper
     [ -x "$a" ] && verified korvel-remote-helper "$a" "$s" && exec "$a";;
esac
command -v korvel-remote-helper >/dev/null 2>&1 && exec korvel-remote-helper
echo "korvel-remote-helper: not installed in $r or on PATH" >&2
exit 127
"""

# What the remote shell runs for --session: korvel-session as $2 names it,
# else the one "install" put beside the agent (checked as the agent is), else
# the one on the remote PATH. "new" starts the agent $3 names, else the
# installed copy, else korvel-session's own choice (the agent beside it).
SESSION_LAUNCHER = remote_dir_setup("r") + CURRENT_FILE + VERIFIED_FUNCTION + r"""
p=$2 g=$3
shift 3
s= z= d=
[ -r "$c" ] && { IFS= read -r s; IFS= read -r z; } < "$c"
case $s in *[!0-9a-f]*|"") ;; *) [ -x "$r/$s/korvel-remote-helper" ] && d=$r/$s;; esac
if [ -z "$p" ] && [ -n "$d" ] && [ -x "$d/korvel-session" ]; then
  case $z in
    *[!0-9a-f]*|"") ;;
    *) verified korvel-session "$d/korvel-session" "$z"; p=$d/korvel-session;;
  esac
fi
if [ -z "$p" ]; then
  if ! command -v korvel-session >/dev/null 2>&1; then
    echo "korvel-session: not installed in $r or on PATH" >&2
    exit 127
  fi
  p=korvel-session
fi
if [ "$1" = new ] && [ -n "$g" ]; then exec "$p" "$@" --agent "$g"; fi
if [ "$1" = new ] && [ -n "$d" ]; then
  verified korvel-remote-helper "$d/korvel-remote-helper" "$s"
  exec "$p" "$@" --agent "$d/korvel-remote-helper"
fi
exec "$p" "$@"
"""
