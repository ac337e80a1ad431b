"""korvel watch: changed paths a line each, or JSON lines, until Ctrl-C."""

import json
import os
import shutil
import signal
import unittest

from korvel_harness import KorvelCase


class Watch(KorvelCase):
    def test_paths_a_line_each_until_ctrl_c(self):
        os.makedirs(self.path("tree", "skip"))
        client = self.start("watch", self.path("tree"), "--exclude", "skip")
        self.assertIn(b"korvel: watching", client.stderr.readline())
        os.makedirs(self.path("tree", "a", "b"))
        self.make_file(os.path.join("tree", "skip", "x"), b"x")
        self.make_file(os.path.join("tree", "a", "b", "file"), b"x")
        seen = set()
        while "a/b/file" not in seen:
            line = client.stdout.readline()
            self.assertTrue(line, "the client ended early")
            seen.add(line.decode().rstrip("\n"))
        self.assertFalse([p for p in seen if p.startswith("skip")], seen)
        # A terminal's Ctrl-C reaches the whole foreground group.
        os.killpg(client.pid, signal.SIGINT)
        client.wait(timeout=60)
        self.assertEqual(client.returncode, 130)

    def test_json_lines_and_the_end_of_the_directory(self):
        os.makedirs(self.path("tree", "sub"))
        client = self.start("--json", "watch", "--no-recursive", self.path("tree"))
        self.assertEqual(json.loads(client.stdout.readline()), {"changes": [], "overflow": False})
        self.make_file(os.path.join("tree", "sub", "deep"), b"x")
        self.make_file(os.path.join("tree", "top"), b"x")
        seen = []
        while "top" not in seen:
            event = json.loads(client.stdout.readline())
            self.assertFalse(event["overflow"])
            seen += event["changes"]
        self.assertNotIn("sub/deep", seen)
        # The directory removed: the watch ends with ENOENT, the client with 1.
        shutil.rmtree(self.path("tree"))
        client.wait(timeout=60)
        self.assertEqual(client.returncode, 1)
        self.assertIn("ENOENT", client.stderr.read().decode())

    def test_a_missing_directory_is_an_error(self):
        status, out, err = self.korvel("watch", self.path("missing"))
        self.assertEqual((status, out), (1, b""))
        self.assertIn("No such file or directory", err)


if __name__ == "__main__":
    unittest.main()
