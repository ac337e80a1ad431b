"""korvel started with stdin, stdout or stderr closed (`korvel read FILE >&-`):
a command that needs the missing stream is refused with its message before
any request, so nothing is read, written or run; the others work."""

import os
import subprocess
import sys

from korvel_harness import TIMEOUT, TOOL, KorvelCase, git


class ClosedStreams(KorvelCase):
    def korvel_without(self, redirection, *args, stdin=b""):
        """Runs the client with a standard stream closed by the shell:
        (exit status, stdout bytes, stderr text)."""
        script = 'exec "$0" "$@" ' + redirection
        done = subprocess.run(["sh", "-c", script, sys.executable, TOOL] + list(args), input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env, timeout=TIMEOUT)
        return done.returncode, done.stdout, done.stderr.decode("utf-8", "replace")

    def test_a_command_that_needs_the_closed_stream_is_refused_and_does_nothing(self):
        target = self.make_file("existing", b"kept")
        repo = self.repository()
        head, objects = git(repo, "rev-parse", "HEAD"), git(repo, "count-objects")
        no_output = "korvel: cannot write the output: stdout is closed\n"
        cases = [
            (">&-", ["read", target], 1, no_output),
            (">&-", ["stat", target], 1, no_output),
            (">&-", ["ls", self.dir], 1, no_output),
            (">&-", ["git", "-C", repo, "commit", "-q", "--allow-empty", "-m", "second"], 1, no_output),
            ("<&-", ["write", target], 2, "korvel: write: stdin is closed; write reads it\n"),
            ("<&-", ["write", self.path("new")], 2, "korvel: write: stdin is closed; write reads it\n"),
            ("<&-", ["git", "-C", repo, "--stdin", "hash-object", "-w", "--stdin"], 2,
             "korvel: git --stdin: stdin is closed\n"),
            ("<&-", ["shell"], 2, "korvel: shell: stdin is closed; shell reads it\n"),
        ]
        for redirection, args, status, message in cases:
            with self.subTest(redirection=redirection, command=args[0]):
                # -v would show any line sent to the agent.
                done = self.korvel_without(redirection, "-v", *args)
                self.assertEqual(done, (status, b"", message))
        self.assertEqual(self.contents("existing"), b"kept")
        self.assertFalse(os.path.exists(self.path("new")))
        self.assertEqual(git(repo, "rev-parse", "HEAD"), head)
        self.assertEqual(git(repo, "count-objects"), objects)

    def test_commands_that_do_without_the_closed_stream_work(self):
        target = self.make_file("f", b"content")
        cases = [
            (">&-", ["mkdir", self.path("made")], (0, b"", "")),
            (">&-", ["cp", target, self.path("copy")], (0, b"", "")),
            ("<&-", ["read", target], (0, b"content", "")),
            ("<&-", ["ls", self.dir], (0, b"copy\nf\nmade\n", "")),
            # Messages go nowhere; the status still says what happened.
            ("2>&-", ["read", target], (0, b"content", "")),
            ("2>&-", ["stat", self.path("missing")], (1, b"", "")),
            ("2>&-", ["stat"], (2, b"", "")),
        ]
        for redirection, args, expected in cases:
            with self.subTest(redirection=redirection, command=args[0]):
                self.assertEqual(self.korvel_without(redirection, *args), expected)
        self.assertEqual(self.contents("copy"), b"content")
        self.assertTrue(os.path.isdir(self.path("made")))
