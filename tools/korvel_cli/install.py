"""install: the release artefacts of the agent and korvel-session, put on the
remote host through the same ssh connection that asks it what it is."""

import os
import sys

from .errors import EXIT_OK, InstallError, SessionError, UsageError
from .output import print_text
from .remote import CURRENT_FILE, SHA256_FUNCTION, remote_dir_setup
from .text import first_bytes
from .transfer import LineReader
from .transport import REMOTE_AGENT_NAME, Channel, choose_transport, tools_dir

# `uname -sm` on the remote host, and the release artefact that runs there.
ARTEFACTS = {
    "Linux x86_64": "korvel-remote-helper-linux-x86_64",
    "Linux aarch64": "korvel-remote-helper-linux-aarch64",
    "Linux arm64": "korvel-remote-helper-linux-aarch64",
    "Darwin arm64": "korvel-remote-helper-macos-arm64",
    "Darwin x86_64": "korvel-remote-helper-macos-x86_64",
}

# The upload is one line, "<agent SHA-256> <agent size> <korvel-session
# SHA-256>", then both programs' bytes; the script keeps the stream in a
# file and cuts it there, since nothing in POSIX sh reads an exact count of
# bytes from a pipe.
INSTALL_SCRIPT = remote_dir_setup("r") + CURRENT_FILE + SHA256_FUNCTION + r"""
fail() { printf 'error %s\n' "$*"; exit 1; }
printf 'uname %s\n' "$(uname -sm)"
IFS=' ' read -r s n z || exit 1
case $s in *[!0-9a-f]*|"") fail "bad checksum line";; esac
case $n in *[!0-9]*|"") fail "bad checksum line";; esac
case $z in *[!0-9a-f]*|"") fail "bad checksum line";; esac
d=$r/$s
m=$(mkdir -p "$d" 2>&1) || fail "cannot create $d: $m"
t=$d/.upload.$$
trap 'rm -f "$t" "$t.agent" "$t.session"' EXIT
m=$( (cat > "$t") 2>&1) || fail "cannot write $t: $m"
m=$( (dd if="$t" of="$t.agent" bs="$n" count=1 && tail -c +$((n + 1)) "$t" > "$t.session") 2>&1) ||
  fail "cannot write $t.agent and $t.session: $m"
m=$(chmod 0755 "$t.agent" "$t.session" 2>&1) || fail "cannot chmod $t.agent: $m"
sha "$t.agent" || fail "no sha256sum, shasum or openssl to check the copy"
[ "$h" = "$s" ] || fail "the copy's SHA-256 is $h, not $s"
sha "$t.session"
[ "$h" = "$z" ] || fail "the copy of korvel-session's SHA-256 is $h, not $z"
m=$(mv -f "$t.agent" "$d/korvel-remote-helper" 2>&1) || fail "cannot rename $t.agent: $m"
m=$(mv -f "$t.session" "$d/korvel-session" 2>&1) || fail "cannot rename $t.session: $m"
o=$("$d/korvel-remote-helper" </dev/null 2>&1)
case $o in
  '{"home"'*) ;;
  *) rm -f "$d/korvel-remote-helper" "$d/korvel-session"; rmdir "$d" 2>/dev/null
     fail "cannot run $d/korvel-remote-helper (a noexec file system?): $o";;
esac
m=$( (printf '%s\n%s\n' "$s" "$z" > "$c") 2>&1) || fail "cannot write $c: $m"
printf 'ok %s\n' "$d/korvel-remote-helper"
"""


def dist_dir(options):
    chosen = options.dist or os.environ.get("KORVEL_DIST")
    if chosen:
        return chosen
    return os.path.join(os.path.dirname(tools_dir()), "dist")


def listed_checksum(directory, name):
    """The SHA-256 that the release's SHA256SUMS gives for name."""
    sums_path = os.path.join(directory, "SHA256SUMS")
    try:
        with open(sums_path) as sums:
            for row in sums:
                fields = row.split()
                if len(fields) == 2 and fields[1].lstrip("*") == name:
                    return fields[0].lower()
    except OSError as error:
        raise InstallError("cannot read {}: {} (make dist writes it; --no-verify installs without "
                           "the check)".format(sums_path, error.strerror or error))
    raise InstallError("{} has no line for {} (--no-verify installs without the check)".format(sums_path, name))


def artefacts_for(machine, directory, verify=True):
    """The agent's and korvel-session's release artefacts for a `uname -sm`
    answer, each as (name, bytes, SHA-256)."""
    name = ARTEFACTS.get(machine)
    if name is None:
        raise InstallError("no agent is built for {!r} (known: {})".format(machine, ", ".join(sorted(ARTEFACTS))))
    session_name = "korvel-session" + name[len(REMOTE_AGENT_NAME):]
    return [artefact(directory, name, verify), artefact(directory, session_name, verify)]


def artefact(directory, name, verify):
    """One artefact, checked against the release's SHA256SUMS unless verify
    is off."""
    path = os.path.join(directory, name)
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise InstallError("cannot read {}: {} (make dist builds it)".format(path, error.strerror or error))
    import hashlib

    digest = hashlib.sha256(data).hexdigest()
    if verify and listed_checksum(directory, name) != digest:
        raise InstallError("{} does not match its SHA256SUMS entry".format(path))
    return name, data, digest


def command_install(options):
    transport = choose_transport(options)
    if transport.local:
        raise UsageError("install: needs --ssh HOST (a local agent is installed by make)")
    directory = dist_dir(options)
    channel = Channel(transport.command(transport.remote_script(INSTALL_SCRIPT, "korvel-install")), detach=False)
    reader = LineReader(channel.output)
    try:
        item = reader.next(options.timeout)
        if item is None:
            raise SessionError("no answer from {} within {:g} s".format(transport.host, options.timeout))
        line = item[0]
        if not line.startswith(b"uname "):
            status = channel.finish() if not line else "?"
            raise SessionError("{} did not run the install script (exit status {}): {}".format(
                transport.host, status, first_bytes(line)))
        machine = line[6:].decode("utf-8", "replace").strip()
        try:
            agent, session = artefacts_for(machine, directory, not options.no_verify)
        except InstallError:
            channel.input.close()
            raise
        try:
            channel.input.write("{} {} {}\n".format(agent[2], len(agent[1]), session[2]).encode("ascii"))
            channel.input.write(agent[1])
            channel.input.write(session[1])
            channel.input.close()
        except (BrokenPipeError, OSError):
            pass  # the answer below says why
        answer = b""
        while True:
            line = reader.next()[0]
            if not line:
                break
            answer = line
        status = channel.finish(timeout=60)
        text = answer.decode("utf-8", "replace").rstrip("\n")
        if text.startswith("ok "):
            print_text("{}\n".format(text[3:]))
            sys.stderr.write("korvel: installed {} and {} ({}) on {}\n".format(
                agent[0], session[0], machine, transport.host))
            return EXIT_OK
        if text.startswith("error "):
            raise InstallError("{}: {}; --remote-dir DIR chooses another place".format(transport.host, text[6:]))
        raise SessionError("{}: the install script ended without an answer (exit status {})".format(
            transport.host, status))
    finally:
        channel.kill()


def define_install(parser):
    parser.set_defaults(run=None)  # main runs it: it needs no session
    parser.add_argument("--dist", metavar="DIR",
                        help="where the release artefacts are (default: $KORVEL_DIST, else dist/ of this checkout)")
    parser.add_argument("--no-verify", action="store_true",
                        help="install even without a SHA256SUMS line that the artefact matches")
