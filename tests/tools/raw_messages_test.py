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
        # The empty object got id 2 and is an unsupported operation.
        self.assertEqual(status, 1)
        self.assertEqual(documents(err)[0]["id"], 2)
        self.assertEqual(documents(err)[0]["message"], "Unsupported agent operation")

    def test_git_result_and_progress_are_decoded(self):
        repo = self.repository()
        request = {"operation": "git", "cwd": repo, "progress": True,
                   "args": ["-c", "alias.t=!echo out; echo err >&2", "t"]}
        status, out, err = self.korvel("raw", json.dumps(request))
        self.assertEqual(status, 0)
        [result] = documents(out.decode())
        self.assertEqual(result["value"], {"exitCode": 0, "stderr": "err\n", "stdout": "out\n"})
        self.assertEqual([e["value"] for e in documents(err)], ["err\n"])

    def test_a_cancel_beside_its_request(self):
        repo = self.repository()
        request = {"id": 9, "operation": "git", "cwd": repo, "args": ["-c", "alias.t=!exec sleep 60", "t"]}
        status, out, err = self.korvel("raw", json.dumps(request), '{"kind":"cancel","id":9}')
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(documents(err)[0]["code"], "aborted")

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
