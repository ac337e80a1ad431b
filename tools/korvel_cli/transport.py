"""Transports: how a session reaches an agent. A transport has
  local                    whether relative paths start at our directory,
  open()                   a Channel: a child process whose standard input
                           and output carry the agent's lines,
  open_session(words)      a Channel to korvel-session, for --session,
  home(hello)              where relative paths start otherwise,
  missing_agent_hint(st)   what to add when the agent ended before its
                           hello line with status st,
and nothing else in the client asks how the agent was reached."""

import os
import shlex
import subprocess
import sys

from .errors import EXIT_CHANGED_COPY, EXIT_NOT_FOUND, SessionError, UsageError
from .remote import LAUNCHER, SESSION_LAUNCHER
from .transfer import PIPE_BUFFER

DEFAULT_REMOTE_DIR = "~/.cache/korvel"
REMOTE_AGENT_NAME = "korvel-remote-helper"


def tools_dir():
    """The directory that holds korvel and this package: tools/ of a checkout."""
    return os.path.dirname(os.path.dirname(os.path.realpath(__file__)))


def enlarge_pipe(fd):
    """On Linux a pipe holds 64 KiB unless asked for more: with 1 MiB, ssh or
    the agent write on while this client decodes what came before. Elsewhere,
    or when the system refuses, the pipe stays as it is."""
    if sys.platform.startswith("linux"):
        try:
            import fcntl

            fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), PIPE_BUFFER)
        except OSError:
            pass


class Channel:
    def __init__(self, command, detach):
        try:
            # The agent's standard error stays ours: its few messages (and
            # ssh's) are meant for the person at the terminal. A local agent
            # leaves the terminal's process group, so that Ctrl-C reaches only
            # this client, which turns it into a cancel; ssh stays, since it
            # may need the terminal to ask for a password, and when Ctrl-C
            # ends it the remote agent sees its input end, which cancels too.
            self.process = subprocess.Popen(
                command,
                stdin=subprocess.PIPE,
                stdout=subprocess.PIPE,
                bufsize=PIPE_BUFFER,
                start_new_session=detach,
            )
        except OSError as error:
            raise SessionError("cannot start {}: {}".format(command[0], error.strerror or error))
        self.input = self.process.stdin
        self.output = self.process.stdout
        for pipe in (self.input, self.output):
            enlarge_pipe(pipe.fileno())

    def finish(self, timeout=10):
        """The exit status, killing the process when it does not end in time."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return self.kill()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        return self.process.wait()


class LocalTransport:
    local = True

    def __init__(self, agent, session_program=None):
        self.agent = agent
        # korvel-session beside the agent unless named.
        self.session_program = session_program or os.path.join(os.path.dirname(agent), "korvel-session")

    def open(self):
        return Channel([self.agent], detach=True)

    def open_session(self, words):
        """A channel running korvel-session with words ("new" starts the agent of this transport)."""
        if words[0] == "new":
            words = words + ["--agent", self.agent]
        return Channel([self.session_program] + words, detach=True)

    def home(self, hello):
        return os.getcwd()

    def missing_agent_hint(self, status):
        return ""

    missing_session_hint = missing_agent_hint


class SshTransport:
    local = False

    def __init__(self, host, ssh_command, remote_agent, remote_dir, session_program=None):
        # A host that begins with "-" would be read by ssh as an option.
        if not host or host.startswith("-"):
            raise UsageError("invalid ssh host {!r}".format(host))
        self.host = host
        self.ssh = shlex.split(ssh_command)
        if not self.ssh:
            raise UsageError("empty ssh command")
        self.remote_agent = remote_agent
        self.remote_dir = remote_dir
        self.session_program = session_program

    def remote_script(self, script, name):
        """The remote command that runs script with sh, the remote directory as $1.

        ssh hands its command to the user's login shell, whatever that is; sh
        -c with one quoted word reads the same in every common one."""
        return "sh -c {} {} {}".format(shlex.quote(script), name, shlex.quote(self.remote_dir))

    def command(self, remote):
        return self.ssh + [self.host, remote]

    def open(self):
        remote = self.remote_agent or self.remote_script(LAUNCHER, "korvel-launch")
        return Channel(self.command(remote), detach=False)

    def open_session(self, words):
        """korvel-session on HOST through a new ssh connection: the one
        --session-program names, else the installed one, else the one on the
        remote PATH; "new" starts the agent that --remote-agent names, else the
        installed copy."""
        extra = [self.session_program or "", self.remote_agent or ""] + words
        remote = self.remote_script(SESSION_LAUNCHER, "korvel-session") + "".join(
            " " + shlex.quote(word) for word in extra)
        return Channel(self.command(remote), detach=False)

    def home(self, hello):
        return hello.get("home", "/")

    def missing_session_hint(self, status):
        if status == EXIT_NOT_FOUND:
            return "; no korvel-session on {0}: `korvel --ssh {0} install` puts one beside the agent".format(self.host)
        return self.missing_agent_hint(status)

    def missing_agent_hint(self, status):
        if status == EXIT_CHANGED_COPY:
            return "; the copy installed on {0} failed its check: `korvel --ssh {0} install` puts a fresh one".format(
                self.host)
        if status != EXIT_NOT_FOUND:
            return ""
        return "; no agent on {0}: install it with `korvel --ssh {0} install`".format(self.host)


def choose_transport(options):
    session_program = options.session_program or os.environ.get("KORVEL_SESSION")
    if options.ssh is not None:
        return SshTransport(
            options.ssh,
            options.ssh_command or os.environ.get("KORVEL_SSH") or "ssh",
            options.remote_agent or os.environ.get("KORVEL_REMOTE_AGENT"),
            options.remote_dir or os.environ.get("KORVEL_REMOTE_DIR") or DEFAULT_REMOTE_DIR,
            session_program,
        )
    agent = options.agent or os.environ.get("KORVEL_AGENT") or checkout_agent() or on_path(REMOTE_AGENT_NAME)
    if not agent:
        raise SessionError("no agent: name one with --agent PATH (or KORVEL_AGENT), or put korvel-remote-helper "
                           "on PATH; in a checkout, make builds build/bin/korvel-remote-helper, which "
                           "tools/korvel finds there")
    return LocalTransport(agent, session_program)


def checkout_agent():
    """The agent built beside this client when it runs from a checkout
    (tools/korvel and build/bin/korvel-remote-helper), else None: the two
    belong together, so it comes before one on PATH."""
    tools = tools_dir()
    if os.path.basename(tools) != "tools":
        return None
    agent = os.path.join(os.path.dirname(tools), "build", "bin", REMOTE_AGENT_NAME)
    return agent if os.path.isfile(agent) and os.access(agent, os.X_OK) else None


def on_path(name):
    """The program name finds on PATH, else None. shutil is imported here:
    it brings the compression modules along, which only this search needs."""
    import shutil

    return shutil.which(name)
