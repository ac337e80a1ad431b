"""What the client's tests share: running tools/korvel against the built agent,
in a scratch directory that each test gets fresh."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

AGENT = os.path.abspath(os.environ.get("KORVEL_TEST_AGENT", ""))
TOOL = os.path.abspath(os.environ.get("KORVEL_TOOL", ""))
TIMEOUT = 60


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

    def korvel(self, *args, **kwargs):
        """Runs the client to its end: (exit status, stdout bytes, stderr text)."""
        stdin = kwargs.pop("stdin", b"")
        env = kwargs.pop("env", self.env)
        done = subprocess.run(
            [sys.executable, TOOL] + list(args),
            input=stdin,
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

    def repository(self):
        repo = self.path("repo")
        os.mkdir(repo)
        git(repo, "init", "-q", ".")
        git(repo, "commit", "-q", "--allow-empty", "-m", "first")
        return repo
