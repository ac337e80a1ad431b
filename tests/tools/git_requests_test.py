"""korvel git: git's streams and exit status become the client's own."""

import os
import signal
import time

from korvel_harness import KorvelCase, git


def shell(command):
    """git arguments that make git run command through sh."""
    return ["-c", "alias.t=!" + command, "t"]


class GitRequests(KorvelCase):
    def setUp(self):
        super().setUp()
        self.repo = self.repository()

    def test_streams_and_exit_status_are_gits(self):
        # Each case also checks that standard error is shown once, whether it
        # streamed as progress or came with the result.
        for progress in ([], ["--no-progress"]):
            with self.subTest(progress=progress):
                args = ["git", "-C", self.repo] + progress + shell("printf 'o\\377'; printf 'e\\n' >&2; exit 7")
                status, out, err = self.korvel(*args)
                self.assertEqual((status, out, err), (7, b"o\xff", "e\n"))

    def test_gits_own_failure_passes_through(self):
        status, out, err = self.korvel("git", "-C", self.repo, "rev-parse", "--verify", "no-such-branch")
        self.assertEqual((status, out), (128, b""))
        self.assertIn("fatal", err)

    def test_stdin_reaches_git_and_binary_output_comes_back(self):
        data = bytes(range(256))
        status, out, _ = self.korvel("git", "-C", self.repo, "--stdin", "hash-object", "-w", "--stdin", stdin=data)
        self.assertEqual(status, 0)
        name = out.decode().strip()
        self.assertEqual(name, git(self.repo, "hash-object", "--stdin", input=data).decode().strip())
        status, out, _ = self.korvel("git", "-C", self.repo, "cat-file", "blob", name)
        self.assertEqual((status, out), (0, data))

    def test_stdin_that_never_ends_is_refused(self):
        # /dev/zero is read only as far as one request line could carry.
        with open("/dev/zero", "rb") as stdin:
            status, out, err = self.korvel("git", "-C", self.repo, "--stdin", "hash-object", "--stdin", stdin=stdin)
        self.assertEqual((status, out), (2, b""))
        self.assertIn("the agent takes at most", err)

    def test_failed_requests_exit_with_125(self):
        cases = [
            ("missing repository", ["-C", self.path("absent"), "status"], "git-not-found"),
            ("output over the limit", ["-C", self.repo, "--max-output-bytes", "1024"] + shell("head -c 5000 /dev/zero"),
             "output-too-large"),
        ]
        for name, args, code in cases:
            with self.subTest(name):
                status, out, err = self.korvel("git", *args)
                self.assertEqual((status, out), (125, b""))
                self.assertIn(code, err)

    def test_usage_errors_exit_with_2(self):
        for args in (["git", "status"], ["git", "-C"], ["git", "-C", self.repo, "--max-output-bytes", "x"]):
            with self.subTest(args=args):
                status, _, err = self.korvel(*args)
                self.assertEqual(status, 2)
                self.assertIn("korvel: git", err)

    def test_progress_shows_as_it_comes_and_ctrl_c_cancels(self):
        client = self.start("git", "-C", self.repo, *shell("echo started >&2; exec sleep 60"))
        # The chunk shows while git still runs, long before any reply.
        self.assertEqual(client.stderr.readline(), b"started\n")
        self.assertIsNone(client.poll())
        started = time.monotonic()
        # A terminal's Ctrl-C reaches the whole foreground group.
        os.killpg(client.pid, signal.SIGINT)
        client.wait(timeout=30)
        self.assertLess(time.monotonic() - started, 30)
        rest = client.stderr.read().decode()
        self.assertEqual(client.returncode, 130)
        self.assertIn("aborted", rest)
        self.assertEqual(client.stdout.read(), b"")
