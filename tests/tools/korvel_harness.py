"""What the client's tests share: running tools/korvel against the built agent,
in a scratch directory that each test gets fresh."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

AGENT = os.path.abspath(os.environ.get("KORVEL_TEST_AGENT", ""))
TOOL = os.path.abspath(os.environ.get("KORVEL_TOOL", ""))
TIMEOUT = 60


def copy_client(directory):
    """A copy of the client in directory: korvel and the package beside it,
    which it imports. The path of the copied korvel."""
    tool = os.path.join(directory, os.path.basename(TOOL))
    shutil.copy(TOOL, tool)
    package = os.path.join(os.path.dirname(TOOL), "korvel_cli")
    shutil.copytree(package, os.path.join(directory, "korvel_cli"), ignore=shutil.ignore_patterns("__pycache__"))
    return tool


def running(pid):
    """Whether pid is a live process (a zombie no parent reaps is not)."""
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    try:
        with open("/proc/{}/stat".format(pid)) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return True


def end_sessions(session, env, bound=30):
    """Ends every session of the socket directory that env names (TMPDIR),
    as a test's cleanup: a session that a failed test left open lingers for
    its linger time otherwise, its agent and git runs with it. A daemon that
    does not answer, or has not ended after bound seconds, is killed by its
    pid; its agent then ends with its input."""
    quiet = dict(stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, timeout=TIMEOUT)
    listed = subprocess.run([session, "list"], stdout=subprocess.PIPE, **quiet).stdout
    pids = []
    for line in listed.splitlines():
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if "session" in entry:
            try:
                subprocess.run([session, "end", entry["session"]], stdout=subprocess.DEVNULL, **quiet)
            except subprocess.TimeoutExpired:
                pass  # killed below
        pids += [entry[key] for key in ("daemon", "agent") if isinstance(entry.get(key), int)]
    deadline = time.monotonic() + bound
    for pid in pids:
        while running(pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if running(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def git(cwd, *args, **kwargs):
    return subprocess.run(
        ["git", "-c", "user.name=t", "-c", "user.email=t@example.com"] + list(args),
        cwd=cwd,
        check=True,
        stdout=subprocess.PIPE,
        **kwargs
    ).stdout


class KorvelCase(unittest.TestCase):
    def setUp(self):
        if not os.path.isfile(AGENT) or not os.path.isfile(TOOL):
            self.fail("KORVEL_TEST_AGENT and KORVEL_TOOL must name the agent and the client")
        self.dir = tempfile.mkdtemp(prefix="korvel-tool-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = dict(os.environ, KORVEL_AGENT=AGENT)

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def make_file(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def contents(self, *names):
        with open(self.path(*names), "rb") as f:
            return f.read()

    def korvel(self, *args, **kwargs):
        """Runs the client (TOOL, or the copy tool names) to its end: (exit
        status, stdout bytes, stderr text)."""
        stdin = kwargs.pop("stdin", b"")
        env = kwargs.pop("env", self.env)
        tool = kwargs.pop("tool", TOOL)
        # Bytes arrive through a pipe; an open file is given as stdin itself.
        if isinstance(stdin, bytes):
            kwargs["input"] = stdin
        else:
            kwargs["stdin"] = stdin
        done = subprocess.run(
            [sys.executable, tool] + list(args),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
            timeout=TIMEOUT,
            **kwargs
        )
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")

    def start(self, *args):
        """Starts the client and leaves it running, in a process group of its
        own as a terminal's foreground job is."""
        process = subprocess.Popen(
            [sys.executable, TOOL] + list(args),
            start_new_session=True,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env,
        )

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()

        self.addCleanup(stop)
        return process

    def python_agent(self, body):
        """A stand-in agent: Python that greets, reads the request line and
        runs body, with base64, os, sys and time imported and `write` for raw
        bytes on stdout."""
        script = self.make_file("agent.py", (
            "import base64, os, sys, time\n"
            "def write(data):\n"
            "    sys.stdout.buffer.write(data)\n"
            "    sys.stdout.flush()\n"
            "write(b'{\"home\":\"/\",\"kind\":\"hello\",\"protocol\":2,\"temporary\":\"/tmp\"}\\n')\n"
            "sys.stdin.readline()\n" + body).encode())
        wrapper = self.make_file("agent.sh", "#!/bin/sh\nexec '{}' '{}'\n".format(sys.executable, script).encode())
        os.chmod(wrapper, 0o755)
        return wrapper

    def python_read_agent(self, body):
        """A stand-in agent for `read`: it answers "open" with handle 1 and
        "handle-stat" with a record that tells no size, so that one piece
        is asked for, whose request id body finds in piece_id; body then
        answers it, and answer_the_rest() answers every later request with
        null until the input ends."""
        return self.python_agent(textwrap.dedent("""\
            import json
            def answer(request_id, value):
                write(('{"id":%d,"kind":"result","value":' % request_id).encode() + value + b'}\\n')
            def answer_the_rest():
                for line in sys.stdin:
                    answer(json.loads(line)["id"], b"null")
            answer(1, b"1")
            for _ in range(2):
                request = json.loads(sys.stdin.readline())
                if request["method"] == "handle-stat":
                    answer(request["id"], b'{"file":false,"size":0}')
                else:
                    piece_id = request["id"]
            """) + body)

    def repository(self):
        repo = self.path("repo")
        os.mkdir(repo)
        git(repo, "init", "-q", ".")
        git(repo, "commit", "-q", "--allow-empty", "-m", "first")
        return repo


# Logs its arguments (each ended by NUL), skips ssh's options (and the value of -p), drops the host
# and gives the rest to sh as ssh gives it to the remote shell. With
# KORVEL_TEST_MOUNT it first mounts an empty tmpfs with those options over
# HOME, in a mount namespace of its own: a read-only or noexec home.
STAND_IN_SSH = """#!/bin/sh
printf '%s\\0' "$@" > "$KORVEL_SSH_LOG"
while [ $# -gt 0 ]; do
  case $1 in -p) shift 2;; -*) shift;; *) break;; esac
done
shift
if [ -n "${KORVEL_TEST_MOUNT:-}" ]; then
  exec unshare -m /bin/sh -c 'mount -t tmpfs -o "$KORVEL_TEST_MOUNT" tmpfs "$HOME" && exec sh -c "$1"' sh "$*"
fi
exec sh -c "$*"
"""


class StandInSshCase(KorvelCase):
    """A stand-in ssh on PATH whose "remote host" is this machine, with a
    home of its own. Its sh is dash where installed: a shell without bash."""

    def setUp(self):
        super().setUp()
        for name in ("ssh-bin", "remote-home"):
            os.mkdir(self.path(name))
        ssh = self.path("ssh-bin", "ssh")
        with open(ssh, "w") as f:
            f.write(STAND_IN_SSH)
        os.chmod(ssh, 0o700)
        dash = shutil.which("dash")
        if dash:
            os.symlink(dash, self.path("ssh-bin", "sh"))
        self.log = self.path("ssh.log")
        # A local agent that cannot start shows that the remote one answered.
        self.env = dict(
            self.env,
            KORVEL_AGENT=self.path("not-used"),
            KORVEL_SSH_LOG=self.log,
            HOME=self.path("remote-home"),
            PATH=os.pathsep.join([self.path("ssh-bin"), os.environ.get("PATH", "")]),
        )

    def ssh_arguments(self):
        with open(self.log) as f:
            return f.read().split("\0")[:-1]
