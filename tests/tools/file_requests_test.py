"""stat, read, write and ls against the real agent."""

import json
import os
import stat
import subprocess
import sys

from korvel_harness import TOOL, KorvelCase


class FileRequests(KorvelCase):
    def test_write_then_read_keeps_every_byte(self):
        data = bytes(range(256)) * 3 + b"\r\n\n\x00tail"
        target = self.path("blob")
        status, out, err = self.korvel("write", target, stdin=data)
        self.assertEqual((status, out, err), (0, b"", ""))
        with open(target, "rb") as f:
            self.assertEqual(f.read(), data)
        status, out, err = self.korvel("read", target)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, data)

    def test_read_of_an_empty_file_writes_nothing(self):
        status, out, _ = self.korvel("read", self.make_file("empty", b""))
        self.assertEqual((status, out), (0, b""))

    def test_write_mode_and_exclusive(self):
        target = self.path("new")
        status, _, _ = self.korvel("write", "--mode", "600", "--exclusive", target, stdin=b"one")
        self.assertEqual(status, 0)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode) & 0o600, 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode) & 0o077, 0)

        status, out, err = self.korvel("write", "--exclusive", target, stdin=b"two")
        self.assertEqual((status, out), (1, b""))
        self.assertIn("EEXIST", err)
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"one")

    def test_stat_prints_the_record_as_json(self):
        target = self.make_file("file", b"12345")
        os.symlink(target, self.path("link"))
        status, out, _ = self.korvel("stat", self.path("link"))
        self.assertEqual(status, 0)
        record = json.loads(out)
        self.assertEqual((record["size"], record["file"], record["symlink"]), (5, True, False))
        self.assertEqual(record["ino"], os.stat(target).st_ino)

        status, out, _ = self.korvel("stat", "-L", self.path("link"))
        self.assertEqual(status, 0)
        self.assertTrue(json.loads(out)["symlink"])

    def test_ls_lists_entries_with_their_types(self):
        self.make_file("a", b"")
        os.mkdir(self.path("d"))
        os.symlink("a", self.path("l"))
        status, out, _ = self.korvel("ls", self.dir)
        self.assertEqual(status, 0)
        entries = {e["name"]: (e["file"], e["directory"], e["symlink"]) for e in json.loads(out)}
        self.assertEqual(
            entries, {"a": (True, False, False), "d": (False, True, False), "l": (False, False, True)}
        )
        status, out, _ = self.korvel("ls", "--limit", "1", self.dir)
        self.assertEqual((status, len(json.loads(out))), (0, 1))

    def test_json_is_utf8_whatever_the_terminal_encoding(self):
        self.make_file("\u00e9t\u00e9", b"")
        status, out, err = self.korvel("ls", self.dir, env=dict(self.env, PYTHONIOENCODING="ascii"))
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(json.loads(out.decode("utf-8"))[0]["name"], "\u00e9t\u00e9")

    def test_relative_paths_start_at_the_current_directory(self):
        self.make_file("here", b"local")
        status, out, _ = self.korvel("read", "here", cwd=self.dir)
        self.assertEqual((status, out), (0, b"local"))

    def test_error_replies_go_to_stderr_with_status_1(self):
        self.make_file("file", b"x")
        cases = [
            (("stat", self.path("missing")), "ENOENT"),
            (("read", self.dir), "EISDIR"),
            (("ls", self.path("file")), "ENOTDIR"),
            (("write", self.path("no", "parent")), "ENOENT"),
        ]
        for args, code in cases:
            with self.subTest(args=args):
                status, out, err = self.korvel(*args)
                self.assertEqual((status, out), (1, b""))
                self.assertRegex(err, r"^korvel: .*{}: ".format(code))


class Startup(KorvelCase):
    def test_the_agent_is_found_on_path_without_korvel_agent(self):
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.abspath(os.environ["KORVEL_TEST_AGENT"]), os.path.join(bin_dir, "korvel-remote-helper"))
        env = {k: v for k, v in self.env.items() if k != "KORVEL_AGENT"}
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        status, out, _ = self.korvel("read", self.make_file("f", b"found"), env=env)
        self.assertEqual((status, out), (0, b"found"))

    def test_session_failures_exit_with_status_3(self):
        no_agent = {k: v for k, v in self.env.items() if k != "KORVEL_AGENT"}
        no_agent["PATH"] = self.dir
        cases = [
            ("no agent anywhere", no_agent, "KORVEL_AGENT"),
            ("agent path missing", dict(self.env, KORVEL_AGENT=self.path("absent")), "cannot start"),
            ("agent refuses HOME", dict(self.env, HOME="relative"), "An absolute HOME is required"),
        ]
        for name, env, text in cases:
            with self.subTest(name):
                status, out, err = self.korvel("stat", "/", env=env)
                self.assertEqual((status, out), (3, b""))
                self.assertIn(text, err)


class ClosedOutput(KorvelCase):
    def test_a_reader_that_leaves_early_gets_no_traceback(self):
        # As with "korvel read FILE | head -c 1": the pipe is gone before the
        # client writes.
        target = self.make_file("f", b"x" * 100000)
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run(
                [sys.executable, TOOL, "read", target], stdout=write_end, stderr=subprocess.PIPE, env=self.env, timeout=60
            )
        finally:
            os.close(write_end)
        self.assertNotEqual(done.returncode, 0)
        self.assertEqual(done.stderr, b"")
