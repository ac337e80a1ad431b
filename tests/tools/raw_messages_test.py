"""korvel raw: messages sent as written, replies shown with content decoded."""

import json

from korvel_harness import KorvelCase


def documents(text):
    """The JSON documents of the client's indented output, in order."""
    decoder, found, index = json.JSONDecoder(), [], 0
    text = text.strip()
    while index < len(text):
        value, index = decoder.raw_decode(text, index)
        found.append(value)
        while index < len(text) and text[index].isspace():
            index += 1
    return found


class RawMessages(KorvelCase):
    def test_kind_and_id_are_added_and_content_is_decoded(self):
        text = self.make_file("text", "h\u00e9\n".encode())
        binary = self.make_file("binary", b"\xff\x00")
        status, out, err = self.korvel(
            "raw",
            '{"operation":"fs","method":"readFile","path":"%s"}' % text,
            '{"id":42,"kind":"request",\n"operation":"fs","method":"readFile","path":"%s"}' % binary,
            "{}",
        )
        replies = {r["id"]: r for r in documents(out.decode())}
        self.assertEqual(replies[1], {"id": 1, "kind": "result", "value": "h\u00e9\n"})
        self.assertEqual(replies[42]["value"], {"base64": "/wA="})
        # The empty object got id 2 and is an unsupported operation; errors
        # come on stdout with the rest.
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(replies[2]["message"], "Unsupported agent operation")

    def test_git_result_and_progress_are_decoded(self):
        repo = self.repository()
        request = {"operation": "git", "cwd": repo, "progress": True,
                   "args": ["-c", "alias.t=!echo out; echo err >&2", "t"]}
        status, out, err = self.korvel("raw", json.dumps(request))
        self.assertEqual((status, err), (0, ""))
        progress, result = documents(out.decode())
        self.assertEqual(progress, {"id": 1, "kind": "progress", "value": "err\n"})
        self.assertEqual(result["value"], {"exitCode": 0, "stderr": "err\n", "stdout": "out\n"})

    def test_a_cancel_beside_its_request(self):
        repo = self.repository()
        request = {"id": 9, "operation": "git", "cwd": repo, "args": ["-c", "alias.t=!exec sleep 60", "t"]}
        status, out, err = self.korvel("raw", json.dumps(request), '{"kind":"cancel","id":9}')
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(documents(out.decode())[0]["code"], "aborted")

    def test_messages_that_get_no_reply(self):
        cases = [
            ("a cancel alone", ['{"kind":"cancel","id":5}'], 0, ""),
            ("an id the agent refuses", ['{"id":0,"operation":"fs"}'], 3, "without answering request 0"),
            ("a kind the agent refuses", ['{"id":3,"kind":"Request"}'], 0, ""),
        ]
        for name, messages, expected, text in cases:
            with self.subTest(name):
                status, out, err = self.korvel("raw", *messages)
                self.assertEqual((status, out), (expected, b""))
                self.assertIn(text, err)

    def test_arguments_that_are_not_json_objects_are_refused(self):
        for text in ("{", "[]", "7"):
            with self.subTest(text=text):
                status, _, err = self.korvel("raw", text)
                self.assertEqual(status, 2)
                self.assertIn("korvel: not", err)

    def test_lines_come_in_the_agents_order_on_stdout(self):
        # A slow request first, then a fast failing one: the error is written
        # first and is shown first; --json shows each line as the agent wrote it.
        repo = self.repository()
        slow = {"operation": "git", "cwd": repo, "args": ["-c", "alias.t=!sleep 1", "t"]}
        fast = {"operation": "fs", "method": "stat", "path": self.path("missing")}
        status, out, err = self.korvel("--json", "raw", json.dumps(slow), json.dumps(fast))
        self.assertEqual((status, err), (1, ""))
        lines = out.decode().splitlines()
        self.assertEqual([json.loads(line)["id"] for line in lines], [2, 1])
        self.assertEqual(lines[0], '{"code":"ENOENT","id":2,"kind":"error","message":"No such file or directory (os error 2)"}')

    def test_wait_sends_each_message_after_the_reply_before_it(self):
        # The handle read depends on the open; sent at once it can reach the
        # agent first and find no handle.
        target = self.make_file("f", b"handle bytes")
        opened = '{"operation":"fs","method":"open","path":"%s","read":true}' % target
        status, out, err = self.korvel(
            "raw", "--wait", opened,
            '{"operation":"fs","method":"handle-readFile","handle":1}',
            '{"operation":"fs","method":"handle-close","handle":1}',
        )
        self.assertEqual((status, err), (0, ""))
        self.assertEqual([r["value"] for r in documents(out.decode())], [1, "handle bytes", None])


class Shell(KorvelCase):
    def test_handles_live_across_commands(self):
        target = self.make_file("f", b"shell bytes")
        lines = [
            '{"operation":"fs","method":"open","path":"%s","read":true}' % target,
            "stat %s" % target,
            "bad-command",
            'raw {"operation":"fs","method":"handle-readFile","handle":1}',
            "read %s" % target,
            '{"operation":"fs","method":"handle-close","handle":1}',
        ]
        status, out, err = self.korvel("--json", "shell", stdin="\n".join(lines).encode() + b"\n")
        self.assertEqual(status, 0, err)
        self.assertIn("bad-command", err)
        opened, record, handle_read, rest = out.split(b"\n", 3)
        self.assertEqual(json.loads(opened)["value"], 1)
        self.assertEqual(json.loads(record)["size"], 11)
        self.assertEqual(json.loads(handle_read)["value"], "c2hlbGwgYnl0ZXM=")
        self.assertEqual(rest, b"shell bytes" + b'{"id":8,"kind":"result","value":null}\n')

    def test_commands_that_need_stdin_are_refused(self):
        status, _, err = self.korvel("shell", stdin=b"write /tmp/x\n")
        self.assertEqual(status, 2)
        self.assertIn("reads stdin", err)
