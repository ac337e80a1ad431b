"""The session: one agent, lines in and out; and the session through
korvel-session that re-attaches after a dropped connection."""

import json
import queue
import sys
import threading
import time

from .errors import SessionError, UsageError
from .protocol import HELLO_TIMEOUT, LINE_LIMIT, PROTOCOL
from .text import first_bytes, verbose_start, wire_text
from .transfer import ContentSink, LineReader, SunkLine


class Session:
    # Whether content may be written out while its line still arrives.
    streams_content = True

    def __init__(self, transport, verbose=False, timeout=HELLO_TIMEOUT, while_connecting=None):
        self.transport = transport
        self.verbose = verbose
        self.channel = self._open()
        self.sinks = {}
        self.reader = LineReader(self.channel.output, self.sinks)
        self.ended = False
        # Ids are never reused within a session: an id stays in flight a
        # little after its reply, and a shell's handles outlive commands.
        self.used_ids = set()
        self.next_id = 1
        # One thread writes every line, so a large request can never block
        # against the agent's output while nobody reads it.
        self.outbox = queue.Queue()
        self.writer = threading.Thread(target=self._write_lines, daemon=True)
        self.writer.start()
        try:
            # Work of the command's own that needs no agent, done while ssh
            # logs in instead of after.
            if while_connecting is not None:
                while_connecting()
            self._before_hello(timeout)
            self.hello = self._read_hello(timeout)
        except BaseException:
            self.kill()
            raise

    def _open(self):
        return self.transport.open()

    def _before_hello(self, timeout):
        pass

    def _write_lines(self):
        pipe = self.channel.input
        try:
            while True:
                line = self.outbox.get()
                if line is None:
                    break
                if isinstance(line, bytes):
                    pipe.write(line)
                else:
                    for piece in line:
                        pipe.write(piece)
                if self.outbox.empty():
                    pipe.flush()
        except (BrokenPipeError, OSError, ValueError):
            pass  # the agent is gone; the reader sees the end of its output
        finally:
            try:
                pipe.close()
            except OSError:
                pass

    def _next_item(self, timeout=None):
        return self.reader.next(timeout)

    def _read_hello(self, timeout):
        item = self._next_item(timeout)
        if item is None:
            self.channel.kill()
            raise SessionError(
                "no hello line from the agent within {:g} s (--timeout sets the wait)".format(timeout)
            )
        line = item[0]
        message = self._parse(*item) if line else None
        if message is None:
            status = self.channel.finish()
            raise SessionError(
                "the agent ended before its hello line (exit status {}){}".format(
                    status, self.transport.missing_agent_hint(status)
                )
            )
        if message.get("kind") != "hello":
            raise SessionError("the agent's first line is not a hello line: {}".format(first_bytes(line)))
        if message.get("protocol") != PROTOCOL:
            raise SessionError(
                "the agent speaks protocol {!r}, this client {}".format(message.get("protocol"), PROTOCOL)
            )
        return message

    def fresh_id(self):
        while self.next_id in self.used_ids:
            self.next_id += 1
        self.used_ids.add(self.next_id)
        return self.next_id

    def claim_id(self, request_id):
        self.used_ids.add(request_id)

    def content_sink(self, stream):
        """A sink that writes content to stream as it is decoded (run_one
        hands it the reply); None where this session cannot."""
        if not self.streams_content:
            return None
        stream.flush()
        return ContentSink(stream.fileno())

    def send_text(self, text):
        line = wire_text(text, "message").encode("utf-8") + b"\n"
        if len(line) > LINE_LIMIT:
            raise UsageError(
                "the request line would be {} bytes; the agent takes at most {}".format(len(line), LINE_LIMIT)
            )
        self.send_line(line)

    def send_line(self, line, shown=None):
        """Queues one line: bytes, or an iterable of the pieces of one."""
        if self.verbose:
            shown = shown or verbose_start(line)
            sys.stderr.write("> {}\n".format(shown.decode("utf-8", "replace").rstrip("\n")))
        self.outbox.put(line)

    def send(self, message):
        self.send_text(json.dumps(message, ensure_ascii=False, separators=(",", ":")))

    def receive(self):
        """The next message from the agent and its line, or (None, b"") at the end."""
        line, content = self._next_item()
        if not line:
            self.ended = True
            return None, b""
        return self._parse(line, content), line

    def _parse(self, line, content=None):
        if self.verbose:
            shown = verbose_start(line)
            sys.stderr.write("< {}\n".format(shown.decode("utf-8", "replace").rstrip("\n")))
        if isinstance(content, SunkLine):
            raise SessionError(content.error(line))
        if content is not None:
            return {"id": content.id, "kind": "result", "value": content}
        try:
            message = json.loads(line)
        except ValueError:
            raise SessionError("the agent wrote a line that is not JSON: {}".format(first_bytes(line)))
        if not isinstance(message, dict):
            raise SessionError("the agent wrote a line that is not a JSON object: {}".format(first_bytes(line)))
        return message

    def end_input(self):
        self.outbox.put(None)

    def close(self):
        """Ends the session: closing the agent's input makes it exit."""
        self.end_input()
        self.writer.join(timeout=10)
        self.channel.finish()

    def kill(self):
        self.channel.kill()


# How often a session through korvel-session acknowledges, in agent lines, and
# how it re-attaches after a drop.
ACK_EVERY = 1000
REATTACH_ATTEMPTS = 10
REATTACH_PAUSE = 2.0
END_LINE = b'{"kind":"end"}\n'
# How long `korvel-session end` may take (an ssh login included) when korvel
# stops early.
END_TIMEOUT = 20


class ResumingSession(Session):
    """A session through korvel-session (--session): the agent lives in a
    session daemon, so when the connection drops (a killed ssh) this client
    re-attaches on its own with the count of agent lines it has received,
    re-sends the lines the agent was not given, and goes on. docs/sessions.md
    has the rules; the session ends with the client."""

    # A line cut by a drop comes again whole, so what it had written would be
    # written twice.
    streams_content = False

    def __init__(self, transport, verbose=False, timeout=HELLO_TIMEOUT, while_connecting=None):
        self.token = None
        self.received = 0
        self.sent = []  # every counted line written, in order
        self.lock = threading.Lock()  # the current channel's input, and sent
        self.closing = False
        Session.__init__(self, transport, verbose, timeout, while_connecting)

    def _open(self):
        return self.transport.open_session(["new"])

    def _before_hello(self, timeout):
        self.token = self._session_line(timeout)["session"]

    def _session_line(self, timeout):
        item = self.reader.next(timeout)
        if item is None or not item[0]:
            status = self.channel.kill() if item is None else self.channel.finish()
            raise SessionError("no session line from korvel-session (exit status {}){}".format(
                status, self.transport.missing_session_hint(status)))
        message = self._parse(item[0])
        if message.get("kind") == "error":
            raise SessionError("session lost: {}".format(message.get("message")))
        if message.get("kind") != "session":
            raise SessionError("korvel-session's first line is not a session line: {}".format(first_bytes(item[0])))
        return message

    def _next_item(self, timeout=None):
        while True:
            item = self.reader.next(timeout)
            if item is None or (not item[0] and self.closing):
                return item
            if item[0].endswith(b"\n"):
                self.received += 1
                if self.received % ACK_EVERY == 0:
                    self._write_now('{{"kind":"ack","received":{}}}\n'.format(self.received).encode())
                return item
            # A line cut short by the drop is thrown away; the daemon sends it again.
            if not item[0] or self.reader.next(timeout) == (b"", None):
                self._reattach()

    def _reattach(self):
        self.channel.kill()
        for attempt in range(REATTACH_ATTEMPTS):
            with self.lock:
                self.channel = self.transport.open_session(["attach", self.token, str(self.received)])
                self.reader = LineReader(self.channel.output)
                try:
                    message = self._session_line(HELLO_TIMEOUT)
                except SessionError as error:
                    if str(error).startswith("session lost"):
                        raise
                    sys.stderr.write("korvel: re-attaching failed ({}); again in {:g} s\n".format(error, REATTACH_PAUSE))
                    continue
                given = message.get("received", 0)
                sys.stderr.write(
                    "korvel: the connection dropped; re-attached, {} line(s) sent again\n".format(len(self.sent) - given)
                )
                for line in self.sent[given:]:
                    self._write(line, flush=False)
                self._write(b"", flush=True)
                return
            time.sleep(REATTACH_PAUSE)
        raise SessionError("could not re-attach to the session after {} attempts".format(REATTACH_ATTEMPTS))

    def _write(self, data, flush=True):
        try:
            if data:
                self.channel.input.write(data)
            if flush:
                self.channel.input.flush()
        except (BrokenPipeError, OSError, ValueError):
            pass  # the connection is gone: after re-attaching the line goes again if the agent lacks it

    def _write_now(self, data):
        with self.lock:
            self._write(data)

    def _write_lines(self):
        while True:
            line = self.outbox.get()
            if line is None:
                break
            data = line if isinstance(line, bytes) else b"".join(line)
            with self.lock:
                self.sent.append(data)
                self._write(data, flush=self.outbox.empty())
        # The end of the relay's input alone would be a drop: end the session first.
        with self.lock:
            self.closing = True
            self._write(END_LINE)
            try:
                self.channel.input.close()
            except OSError:
                pass

    def close(self):
        """Ends the session and waits, up to END_TIMEOUT, for the daemon to
        end the relay's output, which it does once the agent has exited and
        the session's socket is gone: the session ends before korvel does."""
        self.end_input()
        self.writer.join(timeout=10)
        deadline = time.monotonic() + END_TIMEOUT
        while True:
            item = self.reader.next(max(0.0, deadline - time.monotonic()))
            if item is None or not item[0]:
                break
        self.channel.finish()

    def kill(self):
        if not self.closing and self.token is not None:
            self.closing = True
            self._end()
        Session.kill(self)

    def _end(self):
        """Ends the session when korvel stops before its command has ended
        (an error, a second Ctrl-C, SIGHUP, SIGTERM), so that nothing is left
        running: the end line on the current connection, and `korvel-session
        end` through a new one, since the current one may be gone as well (a
        closed terminal hangs up ssh too)."""
        if self.lock.acquire(timeout=1):
            try:
                self._write(END_LINE)
                self.channel.input.close()
            except OSError:
                pass
            finally:
                self.lock.release()
        try:
            ender = self.transport.open_session(["end", self.token])
        except SessionError:
            return
        ender.input.close()
        ender.finish(timeout=END_TIMEOUT)
        ender.output.close()
