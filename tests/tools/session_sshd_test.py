"""korvel-session through a real sshd on 127.0.0.1: the ssh client is killed
in the middle of a long git run, a new ssh attaches, and the run's reply
arrives there."""

import base64
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import private_sshd
from korvel_harness import AGENT, end_sessions

SESSION = os.path.abspath(os.environ.get("KORVEL_TEST_SESSION", ""))
BOUND = 60


class Remote:
    """One ssh connection running korvel-session on the far side."""

    def __init__(self, sshd, socket_root, *words):
        command = "TMPDIR={} XDG_RUNTIME_DIR= {} {}".format(
            shlex.quote(socket_root), shlex.quote(SESSION), " ".join(shlex.quote(w) for w in words))
        self.process = subprocess.Popen(sshd.ssh_words() + [sshd.host, command], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buffer = b""

    def send(self, message):
        self.process.stdin.write(json.dumps(message, separators=(",", ":")).encode() + b"\n")
        self.process.stdin.flush()

    def line(self):
        """The next line as JSON, or None at the end of output."""
        deadline = time.monotonic() + BOUND
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                raise AssertionError("no line within {} s".format(BOUND))
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
            stream.close()


class SessionThroughSshd(unittest.TestCase):
    def setUp(self):
        why = private_sshd.unavailable()
        if why:
            self.skipTest(why)
        if not os.path.isfile(SESSION):
            self.fail("KORVEL_TEST_SESSION must name korvel-session")
        self.dir = tempfile.mkdtemp(prefix="korvel-session-sshd-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)  # sshd's user reads the keys; the sockets go one level down
        self.sshd = private_sshd.PrivateSshd(self.dir)
        self.sshd.start()
        self.addCleanup(self.sshd.stop)
        # The sessions the remote side started live in this directory; after
        # the ssh connections' cleanups, what a failed test left open goes.
        local = dict(os.environ, TMPDIR=self.dir)
        local.pop("XDG_RUNTIME_DIR", None)
        self.addCleanup(end_sessions, SESSION, local)

    def remote(self, *words):
        remote = Remote(self.sshd, self.dir, *words)
        self.addCleanup(remote.close)
        return remote

    def test_a_run_answers_through_a_new_ssh_after_the_old_one_was_killed(self):
        first = self.remote("new", "--agent", os.path.abspath(AGENT))
        session = first.line()
        self.assertEqual((session["kind"], session["received"]), ("session", 0))
        self.assertEqual(first.line()["kind"], "hello")
        first.send({"kind": "request", "id": 1, "operation": "git", "cwd": self.dir, "progress": True,
                    "args": ["-c", "alias.t=!echo started >&2; sleep 3; echo finished", "t"]})
        progress = first.line()
        self.assertEqual((progress["kind"], progress["id"]), ("progress", 1))
        os.kill(first.process.pid, signal.SIGKILL)
        first.close()

        second = self.remote("attach", session["session"], "2")
        again = second.line()
        self.assertEqual(again, {"kind": "session", "session": session["session"], "received": 1})
        reply = second.line()
        self.assertEqual((reply["kind"], reply["id"]), ("result", 1), reply)
        self.assertEqual(base64.b64decode(reply["value"]["stdout"]), b"finished\n")

        second.send({"kind": "end"})
        self.assertIsNone(second.line())
        self.assertEqual(second.process.wait(timeout=BOUND), 0)
        socket_dir = os.path.join(self.dir, "korvel-{}".format(os.getuid()))
        deadline = time.monotonic() + BOUND
        while os.path.exists(socket_dir) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(os.path.exists(socket_dir))


if __name__ == "__main__":
    unittest.main()
