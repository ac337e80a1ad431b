"""What korvel's command line promises beside the requests: help, version,
option ranges, and a bounded wait for an agent that is not one."""

import os
import stat
import time

from korvel_harness import KorvelCase


class CommandLine(KorvelCase):
    def test_version_and_help_for_each_command(self):
        status, out, _ = self.korvel("--version")
        self.assertEqual(status, 0)
        self.assertRegex(out.decode(), r"^korvel \d+\.\d+ \(protocol 2\)\n$")
        expected = {
            "stat": "--dereference", "read": "FILE", "write": "--exclusive", "ls": "0–100001",
            "mkdir": "--parents", "rm": "--recursive", "mv": "DEST", "cp": "DEST", "realpath": "PATH",
            "mktemp": "PREFIX", "git": "1024–67108864", "raw": "--wait", "shell": "handles", "install": "--dist",
        }
        for command, text in expected.items():
            with self.subTest(command=command):
                status, out, err = self.korvel(command, "--help", env=dict(self.env, COLUMNS="200"))
                self.assertEqual((status, err), (0, ""))
                self.assertIn("usage: korvel", out.decode())
                self.assertIn(text, out.decode())

    def test_bad_option_values_name_the_allowed_range(self):
        cases = [
            (["ls", "--limit", "100002", "/"], "0–100001"),
            (["ls", "--limit", "-1", "/"], "0–100001"),
            (["write", "--mode", "8", "/tmp/x"], "0–7777"),
            (["mkdir", "--mode", "10000", "/tmp/x"], "0–7777"),
            (["git", "-C", "/", "--max-output-bytes", "1023", "status"], "1024–67108864"),
            (["git", "-C", "/", "--max-output-bytes", "67108865", "status"], "1024–67108864"),
            (["--timeout", "0", "stat", "/"], "0.1–86400"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                status, out, err = self.korvel(*args)
                self.assertEqual((status, out), (2, b""))
                self.assertIn(text, err)

    def fake_agent(self, body):
        path = self.path("agent")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body + "\n")
        os.chmod(path, stat.S_IRWXU)
        return path

    def test_an_agent_that_never_greets_is_given_up_on(self):
        for options, bound in (([], 10), (["--timeout", "0.5"], 0.5)):
            with self.subTest(options=options):
                started = time.monotonic()
                status, out, err = self.korvel(*options, "--agent", "/bin/cat", "stat", "/")
                self.assertEqual((status, out), (3, b""))
                self.assertIn("no hello line from the agent within {:g} s".format(bound), err)
                self.assertGreaterEqual(time.monotonic() - started, bound)

    def test_write_from_a_file_still_reports_a_failed_start(self):
        # A regular file on stdin is read while the agent starts; the agent's
        # failure must still be the error, and nothing is written.
        source = self.path("source")
        with open(source, "wb") as f:
            f.write(os.urandom(1 << 20))
        cases = [
            (["--agent", self.fake_agent("exit 5")], "the agent ended before its hello line (exit status 5)"),
            (["--timeout", "0.5", "--agent", "/bin/cat"], "no hello line from the agent within 0.5 s"),
        ]
        for options, text in cases:
            with self.subTest(text=text):
                with open(source, "rb") as stdin:
                    status, out, err = self.korvel(*options, "write", self.path("target"), stdin=stdin)
                self.assertEqual((status, out), (3, b""))
                self.assertIn(text, err)
                self.assertFalse(os.path.exists(self.path("target")))

    def test_write_to_an_agent_that_ends_midway_is_an_error(self):
        # The agent goes while the encoder is pieces ahead of a full pipe:
        # the client must report it, not wait for a pipe nobody reads.
        hello = '{"home":"/","kind":"hello","protocol":2,"temporary":"/tmp"}'
        agent = self.fake_agent("echo '{}'; head -c 1000 >/dev/null; exit 0".format(hello))
        for source in ("pipe", "file"):
            with self.subTest(stdin=source):
                data = os.urandom(16 << 20)
                if source == "pipe":
                    status, out, err = self.korvel("--agent", agent, "write", "/tmp/never", stdin=data)
                else:
                    with open(self.path("source"), "wb") as f:
                        f.write(data)
                    with open(self.path("source"), "rb") as stdin:
                        status, out, err = self.korvel("--agent", agent, "write", "/tmp/never", stdin=stdin)
                self.assertEqual((status, out), (3, b""))
                self.assertIn("the agent ended without answering request 1", err)

    def test_lines_that_are_not_json_are_shown_in_part(self):
        # A login banner or a remote shell's message in place of the agent.
        banner = "W" * 300
        cases = [
            ("echo " + banner + "; exec sleep 30", "not JSON: '" + "W" * 200 + "' (first 200 bytes)"),
            ('echo \'{"home":"/","kind":"hello","protocol":2,"temporary":"/tmp"}\'; read x; echo "oops"; exec sleep 30',
             "not JSON: 'oops'"),
            ("echo '[1]'; exec sleep 30", "not a JSON object: '[1]'"),
            ("echo '{\"kind\":\"hi\"}'; exec sleep 30", "not a hello line: '{\"kind\":\"hi\"}'"),
        ]
        for body, text in cases:
            with self.subTest(text=text[:40]):
                status, out, err = self.korvel("--agent", self.fake_agent(body), "stat", "/")
                self.assertEqual((status, out), (3, b""))
                self.assertIn(text, err)
