"""Requests: sending them and collecting their replies, with Ctrl-C as a
cancel; and Command, what one command sees."""

import signal
import sys

from .errors import SessionError, UsageError
from .output import content_keys, print_json, print_text
from .text import fail_text, shown_text, wire_text
from .transfer import Content


class Exchange:
    """Sends requests and collects their replies, with Ctrl-C as a cancel."""

    def __init__(self, session, on_message):
        self.session = session
        self.on_message = on_message  # every line the agent writes, in order
        self.pending = {}
        self.interrupted = False

    def _interrupt(self, signum, frame):
        if self.interrupted:
            raise KeyboardInterrupt
        # The first Ctrl-C asks the agent to stop; only git runs react, and
        # each request still ends with its reply, which is awaited. A second
        # one gives up on the agent.
        self.interrupted = True
        sys.stderr.write("korvel: cancelling (press Ctrl-C again to quit at once)\n")
        for request_id in list(self.pending):
            if isinstance(request_id, int):
                self.session.send({"id": request_id, "kind": "cancel"})

    def wait(self):
        """Reads until every pending request has its reply."""
        previous = signal.getsignal(signal.SIGINT)
        # A job started with Ctrl-C ignored (in the background of a script)
        # keeps ignoring it.
        if previous not in (signal.SIG_IGN, None):
            signal.signal(signal.SIGINT, self._interrupt)
        try:
            while self.pending:
                message, line = self.session.receive()
                if message is None:
                    if self.interrupted:
                        raise KeyboardInterrupt
                    ids = ", ".join(str(i) for i in sorted(self.pending, key=str))
                    raise SessionError("the agent ended without answering request {}".format(ids))
                request_id = message.get("id")
                known = request_id in self.pending and not isinstance(request_id, bool)
                request = self.pending.get(request_id) if known else None
                value = message.get("value")
                if isinstance(value, Content) and content_keys(request) != (None,):
                    # A string result that merely looked like content (a path).
                    message["value"] = bytes(value.text).decode("utf-8")
                if known and message.get("kind") in ("result", "error"):
                    del self.pending[request_id]
                self.on_message(message, line, request)
        finally:
            if previous not in (signal.SIG_IGN, None):
                signal.signal(signal.SIGINT, previous)


def run_one(session, request, on_progress=None, sink=None):
    """Sends one request and returns its reply; a content reply is decoded
    into sink when one is given."""
    replies = []

    def on_message(message, line, request):
        if request is None:
            return
        if message.get("kind") == "progress":
            if on_progress is not None:
                on_progress(message)
        else:
            replies.append(message)

    exchange = Exchange(session, on_message)
    request = dict(request, id=session.fresh_id(), kind="request")
    exchange.pending[request["id"]] = request
    if sink is not None:
        session.sinks[request["id"]] = sink
    try:
        session.send(request)
        exchange.wait()
    finally:
        session.sinks.pop(request["id"], None)
    return replies[0], exchange.interrupted


class Command:
    """What one command sees: its options, the session, and how to name paths."""

    def __init__(self, session, options):
        self.session = session
        self.options = options

    def path(self, text, what="path"):
        """A path the agent accepts: relative paths start at this process's
        directory for a local agent and at the remote HOME through ssh."""
        if text == "":
            raise UsageError("{}: empty {}".format(self.options.command, what))
        if not text.startswith("/"):
            text = self.session.transport.home(self.session.hello).rstrip("/") + "/" + text
        wire_text(text, what)
        if any(c in text for c in "\0\n\r"):
            raise UsageError(
                "{} '{}': the agent takes no NUL, line feed or carriage return in a path".format(what, shown_text(text))
            )
        return text

    def request(self, method, path, members=None, sink=None):
        """Runs one fs request; the value, or None after reporting the error."""
        request = {"operation": "fs", "method": method, "path": path}
        request.update(members or {})
        reply, _ = run_one(self.session, request, sink=sink)
        if reply.get("kind") == "error":
            self.report_error("{} {}".format(self.options.command, shown_text(path)), reply)
            return None
        return reply

    def report_error(self, label, reply):
        if self.options.json:
            print_json({"code": reply.get("code"), "message": reply.get("message")}, sys.stderr, compact=True)
        else:
            sys.stderr.write("korvel: {}: {}\n".format(label, fail_text(reply)))

    def show(self, value, text):
        """The value as one JSON line with --json, else as text for a person."""
        if self.options.json:
            print_json(value, sys.stdout, compact=True)
        elif text:
            print_text(text)
