"""stat, read, write and ls against the real agent."""

import base64
import json
import os
import select
import stat
import subprocess
import sys
import textwrap
import unittest

from korvel_harness import TOOL, KorvelCase, copy_client


class FileRequests(KorvelCase):
    def test_write_then_read_keeps_every_byte(self):
        # Large content is encoded and decoded in pieces: sizes across their
        # boundaries, and one that the Base64 ends with padding. stdin as a
        # pipe, and as a regular file, which is read while the agent starts.
        for data in (bytes(range(256)) * 3 + b"\r\n\n\x00tail", os.urandom((5 << 20) + 1)):
            for source in ("pipe", "file"):
                with self.subTest(size=len(data), stdin=source):
                    target = self.path("blob")
                    if source == "pipe":
                        status, out, err = self.korvel("write", target, stdin=data)
                    else:
                        with open(self.make_file("source", data), "rb") as stdin:
                            status, out, err = self.korvel("write", target, stdin=stdin)
                    self.assertEqual((status, out, err), (0, b"", ""))
                    with open(target, "rb") as f:
                        self.assertEqual(f.read(), data)
                status, out, err = self.korvel("read", target)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(out, data)

    def test_write_refuses_more_than_one_request_line_carries(self):
        # A sparse file past the bound, and /dev/zero, which never ends: each
        # is refused after the bound is read, and nothing is written.
        big = self.path("big")
        with open(big, "wb") as f:
            f.truncate(80 << 20)
        for source in (big, "/dev/zero"):
            with self.subTest(stdin=source):
                with open(source, "rb") as stdin:
                    status, out, err = self.korvel("write", self.path("target"), stdin=stdin)
                self.assertEqual((status, out), (2, b""))
                self.assertIn("stdin holds more than the ", err)
                self.assertIn("bytes that one write can carry", err)
                self.assertFalse(os.path.exists(self.path("target")))

    def test_read_decodes_content_however_its_line_is_split(self):
        # A reply that arrives in pieces ending anywhere inside a Base64
        # group, the closing quote or the line feed: a stand-in agent writes
        # it a few bytes at a time, pausing so that each piece is read alone.
        data = os.urandom(4099)
        agent = self.python_read_agent(textwrap.dedent("""\
            line = b'{"id":%%d,"kind":"result","value":"' %% piece_id + base64.b64encode(%r) + b'"}\\n'
            sizes = [1, 2, 3, 5, 7, 4093]
            while line:
                n = sizes[len(line) %% len(sizes)]
                os.write(1, line[:n])
                line = line[n:]
                time.sleep(0.002)
            answer_the_rest()
            """ % data))
        status, out, err = self.korvel("--agent", agent, "read", "/f")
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

    def test_stat_describes_a_link_itself_unless_asked_to_follow(self):
        target = self.make_file("file", b"12345")
        os.symlink(target, self.path("link"))
        status, out, _ = self.korvel("--json", "stat", "-L", self.path("link"))
        self.assertEqual(status, 0)
        record = json.loads(out)
        self.assertEqual((record["size"], record["file"], record["symlink"]), (5, True, False))
        self.assertEqual(record["ino"], os.stat(target).st_ino)

        status, out, _ = self.korvel("--json", "stat", self.path("link"))
        self.assertEqual(status, 0)
        self.assertTrue(json.loads(out)["symlink"])

    def test_stat_text_shows_the_mode_in_octal(self):
        target = self.make_file("file", b"12345")
        os.chmod(target, 0o640)
        status, out, _ = self.korvel("stat", target)
        self.assertEqual(status, 0)
        rows = dict(line.split(":", 1) for line in out.decode().splitlines())
        self.assertEqual(rows["type"].strip(), "regular file")
        self.assertEqual(rows["size"].strip(), "5")
        self.assertEqual(rows["mode"].split(), ["100640", "-rw-r-----", "(33184)"])

    def test_ls_lists_entries_with_their_types(self):
        self.make_file("a", b"")
        os.mkdir(self.path("d"))
        os.symlink("a", self.path("l"))
        status, out, _ = self.korvel("ls", self.dir)
        self.assertEqual((status, out), (0, b"a\nd\nl\n"))
        status, out, _ = self.korvel("--json", "ls", self.dir)
        self.assertEqual(status, 0)
        entries = {e["name"]: (e["file"], e["directory"], e["symlink"]) for e in json.loads(out)}
        self.assertEqual(
            entries, {"a": (True, False, False), "d": (False, True, False), "l": (False, False, True)}
        )
        status, out, _ = self.korvel("--json", "ls", "--limit", "1", self.dir)
        self.assertEqual((status, len(json.loads(out))), (0, 1))

    def test_json_is_utf8_whatever_the_terminal_encoding(self):
        self.make_file("\u00e9t\u00e9", b"")
        for options in ([], ["--json"]):
            status, out, err = self.korvel(*options, "ls", self.dir, env=dict(self.env, PYTHONIOENCODING="ascii"))
            self.assertEqual((status, err), (0, ""))
            name = json.loads(out.decode("utf-8"))[0]["name"] if options else out.decode("utf-8")
            self.assertEqual(name, "\u00e9t\u00e9" if options else "\u00e9t\u00e9\n")

    def test_tree_commands(self):
        self.make_file("f", b"content")
        steps = [
            (("mkdir", "-p", self.path("a", "b", "c")), lambda: os.path.isdir(self.path("a", "b", "c"))),
            (("mkdir", "-p", self.path("a", "b")), lambda: True),
            (("cp", self.path("f"), self.path("a", "g")), lambda: self.contents("a", "g") == b"content"),
            (("mv", self.path("a", "g"), self.path("a", "b", "h")), lambda: os.path.isfile(self.path("a", "b", "h"))
             and not os.path.exists(self.path("a", "g"))),
            (("rm", "-f", self.path("missing"), self.path("f")), lambda: not os.path.exists(self.path("f"))),
            (("rm", "-r", self.path("a")), lambda: not os.path.exists(self.path("a"))),
        ]
        for args, done in steps:
            with self.subTest(args=args):
                status, out, err = self.korvel(*args)
                self.assertEqual((status, out, err), (0, b"", ""))
                self.assertTrue(done())
        os.mkdir(self.path("full"))
        self.make_file(os.path.join("full", "x"), b"")
        failures = [
            ("mkdir", self.path("x", "y")),
            ("rm", self.path("missing")),
            ("rm", self.path("full")),
            ("mv", self.path("missing"), self.path("z")),
        ]
        for args in failures:
            with self.subTest(args=args):
                status, out, err = self.korvel(*args)
                self.assertEqual((status, out), (1, b""))
                self.assertRegex(err, r"^korvel: {} ".format(args[0]))

    def test_realpath_and_mktemp_print_a_path(self):
        os.mkdir(self.path("real"))
        os.symlink("real", self.path("link"))
        status, out, _ = self.korvel("realpath", self.path("link", "..", "link"))
        self.assertEqual((status, out), (0, os.path.realpath(self.path("real")).encode() + b"\n"))
        # A path that happens to be valid Base64 is still a path.
        status, out, _ = self.korvel("realpath", "/tmp")
        self.assertEqual((status, out), (0, os.path.realpath("/tmp").encode() + b"\n"))

        for args in (["mktemp", self.path("work-")], ["--json", "mktemp", self.path("work-")]):
            with self.subTest(args=args):
                status, out, _ = self.korvel(*args)
                self.assertEqual(status, 0)
                made = json.loads(out) if args[0] == "--json" else out.decode()[:-1]
                self.assertTrue(made.startswith(self.path("work-")))
                self.assertEqual(stat.S_IMODE(os.stat(made).st_mode) & 0o077, 0)
        env = dict(self.env, TMPDIR=self.dir)
        status, out, _ = self.korvel("mktemp", env=env)
        self.assertEqual(status, 0)
        self.assertTrue(os.path.isdir(out.decode()[:-1]))
        self.assertEqual(os.path.dirname(out.decode()[:-1]), self.dir)

    def test_names_the_agent_cannot_take_are_usage_errors(self):
        # Paths travel as UTF-8 JSON strings, so a name of other bytes cannot
        # be sent at all, and the agent refuses line breaks in a path.
        latin1 = os.fsdecode(self.path("lat").encode() + b"\xe9.txt")
        repo = self.repository()
        cases = [
            ("read", latin1),
            ("stat", latin1),
            ("write", latin1),
            ("mv", self.path("f"), latin1),
            ("read", self.path("line\nbreak")),
            ("git", "-C", repo, "log", os.fsdecode(b"\xff")),
            ("raw", os.fsdecode(b'{"operation":"fs","method":"stat","path":"/\xe9"}')),
        ]
        for args in cases:
            with self.subTest(args=args):
                status, out, err = self.korvel(*args)
                self.assertEqual((status, out), (2, b""))
                self.assertRegex(err, r"^korvel: .*(not UTF-8|no NUL, line feed)")
                self.assertNotIn("Traceback", err)
        self.assertFalse(os.path.exists(os.fsencode(latin1)))

    def test_an_empty_path_is_refused(self):
        for args in (["stat", ""], ["read", ""], ["rm", "-f", ""], ["cp", "", "x"], ["git", "-C", "", "status"]):
            with self.subTest(args=args):
                status, out, err = self.korvel(*args)
                self.assertEqual((status, out), (2, b""))
                self.assertIn("empty", err)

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
                status, out, err = self.korvel("--json", *args)
                self.assertEqual((status, out), (1, b""))
                self.assertEqual(json.loads(err)["code"], code)


class Startup(KorvelCase):
    def test_the_agent_is_found_on_path_without_korvel_agent(self):
        bin_dir = self.path("bin")
        os.mkdir(bin_dir)
        os.symlink(os.path.abspath(os.environ["KORVEL_TEST_AGENT"]), os.path.join(bin_dir, "korvel-remote-helper"))
        env = {k: v for k, v in self.env.items() if k != "KORVEL_AGENT"}
        env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
        status, out, _ = self.korvel("read", self.make_file("f", b"found"), env=env, tool=self.checkout(False))
        self.assertEqual((status, out), (0, b"found"))

    def checkout(self, built):
        """A copy of the client in a checkout of its own, with the agent built there or not."""
        os.makedirs(self.path("checkout", "tools"))
        tool = copy_client(self.path("checkout", "tools"))
        if built:
            os.makedirs(self.path("checkout", "build", "bin"))
            os.symlink(os.path.abspath(os.environ["KORVEL_TEST_AGENT"]),
                       self.path("checkout", "build", "bin", "korvel-remote-helper"))
        return tool

    def test_a_checkout_finds_its_own_agent(self):
        env = {k: v for k, v in self.env.items() if k != "KORVEL_AGENT"}
        env["PATH"] = self.dir
        status, out, err = self.korvel("read", self.make_file("f", b"found"), env=env, tool=self.checkout(True))
        self.assertEqual((status, out, err), (0, b"found", ""))

    def test_a_copy_without_its_package_says_what_is_missing(self):
        os.makedirs(self.path("alone"))
        tool = copy_client(self.path("alone"))
        os.symlink(tool, self.path("link"))
        cases = [("the copy", tool), ("a link to it", self.path("link"))]
        os.rename(self.path("alone", "korvel_cli"), self.path("korvel_cli"))
        for label, started in cases:
            with self.subTest(label):
                status, out, err = self.korvel("stat", "/", tool=started)
                self.assertEqual((status, out), (1, b""))
                self.assertIn("no korvel_cli/ beside {}".format(tool), err)
                self.assertNotIn("Traceback", err)

    def test_session_failures_exit_with_status_3(self):
        no_agent = {k: v for k, v in self.env.items() if k != "KORVEL_AGENT"}
        no_agent["PATH"] = self.dir
        cases = [
            ("no agent anywhere", no_agent, "KORVEL_AGENT"),
            ("agent path missing", dict(self.env, KORVEL_AGENT=self.path("absent")), "cannot start"),
            ("agent refuses HOME", dict(self.env, HOME="relative"), "An absolute HOME is required"),
        ]
        # Outside a checkout with a built agent, which it would find.
        tool = self.checkout(False)
        for name, env, text in cases:
            with self.subTest(name):
                status, out, err = self.korvel("stat", "/", env=env, tool=tool)
                self.assertEqual((status, out), (3, b""))
                self.assertIn(text, err)
        status, _, err = self.korvel("stat", "/", env=no_agent, tool=tool)
        self.assertIn("--agent PATH", err)


class ClosedOutput(KorvelCase):
    def test_a_reader_that_leaves_early_ends_the_client_with_141(self):
        # As "korvel read FILE | head -c 10": the pipe is gone before the
        # client writes, or goes while the content is still being written.
        target = self.make_file("f", b"x" * (8 << 20))
        for read_first in (0, 10):
            with self.subTest(read_first=read_first):
                read_end, write_end = os.pipe()
                client = subprocess.Popen(
                    [sys.executable, TOOL, "read", target], stdout=write_end, stderr=subprocess.PIPE, env=self.env
                )
                # A client that hangs is killed, and its agent ends with its input.
                self.addCleanup(lambda c=client: (c.poll() is None and c.kill(), c.wait()))
                os.close(write_end)
                with os.fdopen(read_end, "rb") as reader:
                    self.assertEqual(len(reader.read(read_first)), read_first)
                _, err = client.communicate(timeout=60)
                self.assertEqual((client.returncode, err), (141, b""))


class ContentAsItArrives(KorvelCase):
    """`read` writes content while its reply line still arrives."""

    def test_content_is_written_before_its_line_ends(self):
        # The stand-in agent sends the first half of the reply, then waits
        # for the test to have seen those bytes on the client's stdout.
        data = os.urandom(3 << 20)
        half = len(data) // 2 // 3 * 3
        go = self.path("go")
        agent = self.python_read_agent(textwrap.dedent("""\
            text = base64.b64encode(open(%r, "rb").read())
            write(b'{"id":%%d,"kind":"result","value":"' %% piece_id + text[:%d])
            deadline = time.monotonic() + 120
            while not os.path.exists(%r) and time.monotonic() < deadline:
                time.sleep(0.02)
            write(text[%d:] + b'"}\\n')
            answer_the_rest()
            """ % (self.make_file("data", data), half // 3 * 4, go, half // 3 * 4)))
        client = subprocess.Popen([sys.executable, TOOL, "--agent", agent, "read", "/f"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env)
        self.addCleanup(client.wait)
        self.addCleanup(client.kill)
        self.addCleanup(lambda: open(go, "w").close())  # the agent may end
        first = b""
        while len(first) < half:
            ready, _, _ = select.select([client.stdout], [], [], 60)
            self.assertTrue(ready, "no content on stdout while the reply was still arriving")
            piece = os.read(client.stdout.fileno(), half - len(first))
            self.assertTrue(piece, "stdout ended early")
            first += piece
        self.assertEqual(first, data[:half])
        open(go, "w").close()
        rest, err = client.communicate(timeout=60)
        self.assertEqual((client.returncode, err), (0, b""))
        self.assertEqual(first + rest, data)

    def test_a_reply_that_ends_inside_its_content(self):
        # Only bytes of the content are on stdout, at most those that came;
        # the status says that the read did not finish.
        data = os.urandom(30000)
        cases = [
            ("output ends", b'{"id":3,"kind":"result","value":"' + base64.b64encode(data)[:20000],
             "the agent's output ended inside its reply to request 3, after 15000 bytes of content", data[:15000]),
            ("not plain Base64", b'{"id":3,"kind":"result","value":"' + base64.b64encode(data[:3000]) + b'\\u0041"}\n',
             "the agent's reply to request 3 is no plain Base64 content", data[:3000]),
        ]
        for name, line, text, written in cases:
            with self.subTest(name):
                agent = self.python_read_agent("write(%r)\n" % line)
                status, out, err = self.korvel("--agent", agent, "read", "/f")
                self.assertEqual(status, 3)
                self.assertIn(text, err)
                self.assertTrue(written.startswith(out))

    def test_verbose_shows_the_start_of_the_reply(self):
        for data in (b"small", os.urandom(2 << 20)):
            with self.subTest(size=len(data)):
                status, out, err = self.korvel("-v", "read", self.make_file("f", data))
                self.assertEqual((status, out), (0, data))
                text = base64.b64encode(data).decode()
                line = '{"id":3,"kind":"result","value":"' + text + '"}'
                shown = line if len(line) <= 400 else line[:400] + "..."
                self.assertIn("\n< " + shown + "\n", err)

    @unittest.skipUnless(os.path.exists("/dev/full"), "no /dev/full")
    def test_output_that_cannot_be_written_is_an_error(self):
        target = self.make_file("f", os.urandom(1 << 20))
        for args in (("read", target), ("stat", target)):
            with self.subTest(args[0]):
                with open("/dev/full", "wb") as full:
                    done = subprocess.run([sys.executable, TOOL] + list(args), stdout=full,
                                          stderr=subprocess.PIPE, env=self.env, timeout=60)
                self.assertEqual(done.returncode, 1)
                self.assertEqual(done.stderr, b"korvel: cannot write the output: No space left on device\n")


PIECE = 4 << 20  # what korvel asks of each "handle-readFile"

# A stand-in agent that serves open, handle-stat, handle-readFile and
# handle-close, and answers the reads that arrive together in the opposite
# order, as replies that complete out of order come. IGNORES_RANGE
# makes it an agent without pieces: every read is from the descriptor's
# offset to the end of the file, whatever "offset" and "length" say.
PIECE_AGENT = r"""
import base64, json, os, select, sys
IGNORES_RANGE = %r
fd = None
pending = b""


def write(message):
    sys.stdout.buffer.write(json.dumps(message, sort_keys=True, separators=(",", ":")).encode() + b"\n")
    sys.stdout.flush()


def serve(request):
    global fd
    method, value = request["method"], None
    if method == "open":
        fd, value = os.open(request["path"], os.O_RDONLY), 1
    elif method == "handle-stat":
        value = {"file": True, "size": os.fstat(fd).st_size}
    elif method == "handle-readFile":
        parts = []
        if IGNORES_RANGE or "length" not in request:
            while True:
                parts.append(os.read(fd, 1 << 20))
                if not parts[-1]:
                    break
        elif "offset" in request:
            parts.append(os.pread(fd, request["length"], request["offset"]))
        else:
            parts.append(os.read(fd, request["length"]))
        value = base64.b64encode(b"".join(parts)).decode()
    write({"id": request["id"], "kind": "result", "value": value})


write({"home": "/", "kind": "hello", "protocol": 2, "temporary": "/tmp"})
reads = []  # held until no request has come for a while, then answered last first
while True:
    if not select.select([0], [], [], 0.05 if reads else None)[0]:
        for request in reversed(reads):
            serve(request)
        reads = []
        continue
    chunk = os.read(0, 1 << 16)
    if not chunk:
        break
    *lines, pending = (pending + chunk).split(b"\n")
    for line in lines:
        request = json.loads(line)
        if request["method"] == "handle-readFile":
            reads.append(request)
        else:
            serve(request)
"""


class ReadInPieces(KorvelCase):
    """`read` asks for the file in pieces, several in flight, and writes
    each in its place whatever order the replies come in."""

    def stand_in(self, ignores_range):
        script = self.make_file("pieces.py", (PIECE_AGENT % ignores_range).encode())
        wrapper = self.make_file("pieces.sh", "#!/bin/sh\nexec '{}' '{}'\n".format(sys.executable, script).encode())
        os.chmod(wrapper, 0o755)
        return wrapper

    def test_every_byte_in_its_place(self):
        # Sizes on both sides of a piece, several pieces, and more than the
        # 64 MiB a whole-file read may carry; the real agent, and agents
        # that answer out of order, with and without pieces.
        agents = [("agent", None), ("out of order", self.stand_in(False)),
                  ("ignores offset and length", self.stand_in(True))]
        sizes = [0, 5, PIECE - 1, PIECE, PIECE + 1, 3 * PIECE, 5 * PIECE + 7]
        data = os.urandom(5 * PIECE + 7)
        for size in sizes:
            target = self.make_file("f%d" % size, data[:size])
            for name, agent in agents:
                with self.subTest(size=size, agent=name):
                    status, out, err = self.korvel(*(["--agent", agent] if agent else []) + ["read", target])
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(out == data[:size], "{} bytes of {} differ".format(len(out), size))
        large = self.make_file("large", os.urandom((64 << 20) + 3))
        status, out, err = self.korvel("read", large)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out == self.contents("large"), "a read past 64 MiB differs")

    def test_a_source_without_offsets_is_read_in_order(self):
        # A FIFO refuses "offset": its pieces are each read where the last
        # one ended.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        data = os.urandom(2 * PIECE + 11)

        def feed():
            with open(fifo, "wb") as f:
                f.write(data)

        import threading

        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        status, out, err = self.korvel("read", fifo)
        writer.join(60)
        self.assertEqual((status, err), (0, ""))
        self.assertTrue(out == data, "the FIFO's bytes differ")

    def test_the_handle_is_closed_and_errors_are_reported(self):
        # In a shell, the agent outlives each read: the handle's close is
        # answered, so a second read gets handle 2 and a raw close of handle
        # 1 finds it gone.
        target = self.make_file("f", os.urandom(PIECE + 1))
        lines = ["read " + target, "read " + target, 'raw {"operation":"fs","method":"handle-close","handle":1}']
        status, out, err = self.korvel("--json", "shell", stdin="\n".join(lines).encode() + b"\n")
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith(self.contents("f") * 2), "the reads' bytes differ")
        self.assertTrue(out.endswith(b'"message":"Closed file handle"}\n'), out[-200:])
        status, out, err = self.korvel("read", self.dir)
        self.assertEqual((status, out), (1, b""))
        self.assertIn("EISDIR", err)
