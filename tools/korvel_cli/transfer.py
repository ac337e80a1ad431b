"""Moving the agent's lines and file content: lines read on a thread of
their own, a content reply's Base64 decoded piece by piece as it arrives
(into stdout for `read`), and a "writeFile" line encoded and streamed a few
MiB at a time. Everything here is about speed; what the bytes mean is the
session's and the commands' business."""

import binascii
import json
import os
import queue
import re
import select
import stat as statmodule
import sys
import threading

from .errors import OutputError, SessionError, UsageError
from .protocol import LINE_LIMIT
from .text import SHOWN_BYTES, first_bytes

# More content than any request line can carry: stdin is read up to this and
# no further, so that an endless or huge input is refused, not held.
STDIN_READ_LIMIT = LINE_LIMIT // 4 * 3 + 1
# Pipe buffers on our side: large enough that a 64 MiB file moves in a few
# hundred reads and writes instead of one per byte or per 8 KiB.
PIPE_BUFFER = 1024 * 1024


# A result whose value is one string, as "readFile" answers, begins like
# this: the agent writes compact JSON with sorted members. Its Base64 is
# decoded while the line still arrives, so that decoding overlaps the
# transfer and the JSON reader never passes over tens of megabytes.
CONTENT_REPLY = re.compile(rb'\{"id":([1-9][0-9]{0,15}),"kind":"result","value":"')
CONTENT_HEAD_BYTES = 64  # enough of a line to tell whether it begins so
DECODE_STEP = 1024 * 1024  # Base64 characters decoded at once: a multiple of 4
ENCODE_STEP = 3 * 1024 * 1024  # bytes encoded at once: a multiple of 3

try:
    # Strict decoding (Python 3.11) refuses anything but canonical Base64, so
    # an escape or a stray character shows.
    binascii.a2b_base64(b"", strict_mode=True)
    STRICT_BASE64 = True
except TypeError:
    STRICT_BASE64 = False


def a2b_base64(text):
    if STRICT_BASE64:
        return binascii.a2b_base64(text, strict_mode=True)
    return binascii.a2b_base64(text)


def a2b_base64_exact(text):
    """Decodes canonical Base64 only, at least as strictly as strict_mode
    and faster.

    The lenient decoder skips whatever is not of the alphabet and stops at
    padding, so any such character leaves the result shorter than the text's
    length promises: comparing the two lengths refuses it."""
    size = len(text)
    pads = 2 if text[-2:] == b"==" else 1 if text[-1:] == b"=" else 0
    data = binascii.a2b_base64(text)
    if size % 4 or len(data) != size // 4 * 3 - pads:
        raise binascii.Error("not canonical Base64")
    return data


class PiecedLine:
    """A long line kept as the pieces it arrived in: joined only when asked
    for (bytes(line)), since a copy of tens of megabytes costs as much as a
    good part of the transfer."""

    def __init__(self, parts, size):
        self.parts = parts
        self.size = size

    def __len__(self):
        return self.size

    def __bytes__(self):
        return b"".join(self.parts)

    def __getitem__(self, key):
        return bytes(self)[key]

    def endswith(self, suffix):
        n = len(suffix)
        return b"".join(part[-n:] for part in self.parts[-n:]).endswith(suffix)


class Content:
    """A result's value that is Base64 content, decoded on arrival: kept as
    chunks, or already written to the reply's ContentSink."""

    def __init__(self, request_id, chunks, line, start, length, sink=None):
        self.id = request_id
        self.chunks = chunks
        self.line = line
        self.start = start
        self.length = length
        self.sink = sink

    @property
    def text(self):
        """The Base64, as bytes."""
        return memoryview(bytes(self.line))[self.start : self.start + self.length]


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            written = os.write(fd, view)
        except BlockingIOError:
            # A descriptor left non-blocking by whoever started us.
            select.select([], [fd], [])
            continue
        except BrokenPipeError:
            raise
        except OSError as error:
            raise OutputError(error.strerror or str(error))
        view = view[written:]


class ContentSink:
    """Where the decoded content of one awaited reply goes while its line
    still arrives (the stdout of `read`), instead of being kept: the decoded
    copy never exists whole, and the last byte is written moments after it
    arrives.

    The reader thread writes, between its reads: a writer thread of its own
    would only contend with it for the GIL. Only whole, canonical Base64
    groups are decoded, so what is written is always a prefix of the
    content. A write error is kept for the main thread, and nothing more is
    written."""

    def __init__(self, fd):
        self.fd = fd
        self.written = 0
        self.error = None

    def write(self, data):
        if self.error is not None:
            return
        try:
            write_all(self.fd, data)
            self.written += len(data)
        except (OSError, OutputError) as error:
            self.error = error


class SunkLine:
    """A line whose content went to a sink but which did not end as the
    content reply it began as (cut short, or not canonical Base64): its
    pieces were not kept, so it can only be reported."""

    def __init__(self, request_id, sink, closed):
        self.id = request_id
        self.sink = sink
        self.closed = closed

    def error(self, line):
        if not self.closed:
            return "the agent's output ended inside its reply to request {}, after {} bytes of content".format(
                self.id, self.sink.written)
        return "the agent's reply to request {} is no plain Base64 content: {}".format(self.id, first_bytes(line))


class ContentDecoder:
    """Decodes the Base64 of a content reply as its pieces arrive, straight
    from the pieces read: only the up to three characters that end a piece
    off a multiple of four are carried to the next. Decoded chunks are kept,
    or written to the reply's sink."""

    def __init__(self, sink=None):
        self.carry = b""
        self.chunks = []
        self.sink = sink
        self.length = 0  # Base64 characters up to the closing quote
        self.closed = False
        self.failed = False

    def feed(self, piece):
        if self.closed or self.failed:
            return
        quote = piece.find(b'"')
        data = memoryview(piece)
        if quote >= 0:
            data = data[:quote]
        self.length += len(data)
        self.closed = quote >= 0
        try:
            if self.carry:
                need = 4 - len(self.carry)
                self.carry += bytes(data[:need])
                data = data[need:]
                if len(self.carry) < 4 and not self.closed:
                    return
                self._keep(a2b_base64_exact(self.carry))
                self.carry = b""
            usable = len(data) if self.closed else len(data) // 4 * 4
            if usable:
                self._keep(a2b_base64_exact(data[:usable]))
            self.carry = bytes(data[usable:])
        except binascii.Error:
            self.failed = True

    def _keep(self, chunk):
        if self.sink is None:
            self.chunks.append(chunk)
        else:
            self.sink.write(chunk)


class LineReader:
    """Reads a pipe's lines on a thread of its own, so that a wait for the
    next one can be bounded and Ctrl-C still reaches the main thread. Each
    line comes as (line, Content or None); (b"", None) ends the output.
    A content reply's line is a PiecedLine. sinks maps a request id to the
    ContentSink its content reply is decoded into; such a line keeps only
    the pieces that hold what -v shows of it, and comes with a SunkLine if
    it ends as no content reply."""

    def __init__(self, stream, sinks=None):
        self.sinks = {} if sinks is None else sinks
        self.lines = queue.Queue()
        self.parts = []
        self.size = 0
        self.tail = b""  # the line's last three bytes, kept or not
        self.decoder = None
        self.head = None  # the content reply's opening match, once decided
        threading.Thread(target=self._read, args=(stream.fileno(),), daemon=True).start()

    def _read(self, fd):
        try:
            while True:
                chunk = os.read(fd, PIPE_BUFFER)
                if not chunk:
                    break
                start = 0
                while start < len(chunk):
                    end = chunk.find(b"\n", start)
                    self._add(chunk[start:] if end < 0 else chunk[start : end + 1], end >= 0)
                    if end < 0:
                        break
                    start = end + 1
            if self.parts:
                self._finish()  # a last line without its line feed
        except OSError:
            pass
        finally:
            self.lines.put((b"", None))

    def _add(self, piece, ends_line):
        if self.decoder is None or self.decoder.sink is None or self.size < SHOWN_BYTES:
            self.parts.append(piece)
        self.tail = (self.tail + piece[-3:])[-3:]
        self.size += len(piece)
        if self.head is None and (self.size >= CONTENT_HEAD_BYTES or ends_line):
            start = b"".join(self.parts)
            self.head = CONTENT_REPLY.match(start[:CONTENT_HEAD_BYTES]) or False
            if self.head:
                self.decoder = ContentDecoder(self.sinks.get(int(self.head.group(1))))
                self.decoder.feed(start[self.head.end() :])
        elif self.decoder is not None:
            self.decoder.feed(piece)
        if ends_line:
            self._finish()

    def _finish(self):
        content = None
        decoder, head = self.decoder, self.head
        line = PiecedLine(self.parts, self.size)
        sunk = decoder is not None and decoder.sink is not None
        # Only exactly {"id":N,"kind":"result","value":"..."} counts.
        if (decoder is not None and decoder.closed and not decoder.failed
                and head.end() + decoder.length + 3 == self.size
                and self.tail == b'"}\n'):
            content = Content(int(head.group(1)), decoder.chunks, line, head.end(), decoder.length, decoder.sink)
        else:
            line = bytes(line)
            if sunk:
                content = SunkLine(int(head.group(1)), decoder.sink, decoder.closed)
        self.parts, self.size, self.tail, self.decoder, self.head = [], 0, b"", None, None
        self.lines.put((line, content))

    def next(self, timeout=None):
        """The next (line, content); (b"", None) at the end, None when
        timeout passes first."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None


def emit_content(stream, value):
    """Writes the bytes of Base64 content: as decoded on arrival, or a few MiB
    at a time, so that the decoded copy never has to exist whole."""
    stream.flush()
    if isinstance(value, Content):
        for chunk in value.chunks:
            write_all(stream.fileno(), chunk)
        return
    for start in range(0, len(value), DECODE_STEP):
        write_all(stream.fileno(), a2b_base64(value[start : start + DECODE_STEP]))


def read_stdin():
    """stdin's bytes for a request (write's content, git's stdin), read up
    to STDIN_READ_LIMIT: more cannot be sent, and the line's check refuses it."""
    return sys.stdin.buffer.read(STDIN_READ_LIMIT)


def read_input(options):
    """stdin's bytes for write, read while the session starts when stdin is a
    regular file: that takes tens of milliseconds and cannot block. A pipe
    or a terminal is read once the agent has greeted, so that a connection
    that fails is reported at once, not after its writer has finished."""
    try:
        regular = statmodule.S_ISREG(os.fstat(sys.stdin.fileno()).st_mode)
    except (OSError, ValueError):
        regular = False
    if regular:
        options.input = read_stdin()
        # Encoded while ssh logs in too, the whole of it if the login takes
        # that long: then the writer moves pieces that are ready, and no
        # encoder takes the GIL from it while the channel waits. The bound
        # is the line's, checked when the line is made.
        if len(options.input) < STDIN_READ_LIMIT:
            options.encoded = encoded_pieces(memoryview(options.input), ahead=None)


def encoded_pieces(data, ahead=2):
    """The Base64 of data, ENCODE_STEP bytes at a time, made on a thread of
    its own from this call on, at most `ahead` pieces before they are taken
    (None: no bound). The encoder holds the GIL but the session's writer
    does not while its write waits for the pipe to drain, so the next piece
    is encoded while the last one moves, instead of after it."""
    pieces = queue.Queue(maxsize=ahead or 0)

    def encode():
        for start in range(0, len(data), ENCODE_STEP):
            pieces.put(binascii.b2a_base64(data[start : start + ENCODE_STEP], newline=False))
        pieces.put(None)

    threading.Thread(target=encode, daemon=True).start()

    def taken():
        while True:
            piece = pieces.get()
            if piece is None:
                return
            yield piece

    return taken()


def write_file_line(request, data, encoded=None):
    """The "writeFile" request line whose "data" is data's Base64, as
    (pieces, head): the head for -v to show, and the pieces that make the
    line. The content's Base64 needs no JSON escapes, so the line is
    streamed: the members, then the content encoded a few MiB at a time,
    overlapping the transfer instead of building the whole line first."""
    head = json.dumps(request, ensure_ascii=False, separators=(",", ":"))[:-1].encode("utf-8") + b',"data":"'
    tail = b'"}\n'
    room = (LINE_LIMIT - len(head) - len(tail)) // 4 * 3
    if len(data) > room:
        raise UsageError("stdin holds more than the {} bytes that one write can carry "
                         "(the agent takes request lines of at most {} bytes)".format(room, LINE_LIMIT))

    def pieces():
        yield head
        yield from encoded if encoded is not None else encoded_pieces(data)
        yield tail

    return pieces(), head


# A read in pieces ("open", then "handle-readFile" with "offset" and
# "length"): the agent's first byte comes after one piece instead of after
# the whole file, and its reading and encoding overlap the transfer.
PIECE_BYTES = 4 * 1024 * 1024
PIECES_IN_FLIGHT = 4


class PieceSink:
    """The decoded bytes of one piece, as the reader thread decodes them
    (a ContentSink for Session.sinks), handed to its OrderedPieces."""

    def __init__(self, pieces, offset):
        self.pieces = pieces
        self.offset = offset
        self.size = 0  # bytes decoded so far
        self.kept = []  # decoded bytes not yet written: the piece is not next
        self.done = False
        self.error = None

    @property
    def written(self):
        return self.size

    def write(self, data):
        self.pieces.take(self, data)


class OrderedPieces:
    """The pieces of one file, written to fd in the order of their offsets,
    whatever order their replies come in: the piece that is next is written
    as it is decoded, the others are kept until their turn. A piece shorter
    than asked ends the content; what pieces beyond it bring is dropped.

    An agent that ignores "offset" and "length" answers a piece with
    everything from the descriptor's offset: a piece longer than asked is
    the rest of the file from its own offset when it is the next to write
    (one piece at a time, the descriptor's offset is the piece's), and else,
    when nothing has been written yet, the whole file: the first piece such
    an agent runs on a fresh handle gets it all."""

    def __init__(self, fd, length):
        self.out = ContentSink(fd)  # what is written to fd, and the first error doing so
        self.length = length
        self.lock = threading.Lock()
        self.pieces = {}  # offset: PieceSink, for pieces not yet written out
        self.next = 0  # offset of the piece to write next
        self.end = None  # where the content ends, once known

    @property
    def error(self):
        return self.out.error

    def sink(self, offset):
        piece = PieceSink(self, offset)
        with self.lock:
            self.pieces[offset] = piece
        return piece

    def take(self, piece, data):
        with self.lock:
            piece.size += len(data)
            if self.end is None and piece.offset == self.next and piece.offset in self.pieces:
                self.out.write(data)
            else:
                piece.kept.append(data)

    def finish(self, piece, chunks=()):
        """piece's reply has come whole; chunks are its decoded bytes when
        they were not given to take as they came (a session that keeps a
        line until it is whole). Returns whether the content's end is known."""
        for chunk in chunks:
            self.take(piece, chunk)
        with self.lock:
            piece.done = True
            if piece.size > self.length:
                if self.end is None and piece.offset == self.next:
                    # Everything from here on, written in its place.
                    self._flush(piece)
                    self.end = piece.offset + piece.size
                elif self.out.written == 0:
                    # The whole file, answered to a later piece.
                    self.end = None
                    self._flush(piece)
                    self.end = piece.size
                else:
                    raise SessionError("the agent answered the piece at offset {} with {} bytes, more than the "
                                       "{} asked for".format(piece.offset, piece.size, self.length))
                self.pieces.clear()
                return True
            self._advance()
            return self.end is not None

    def _flush(self, piece):
        for chunk in piece.kept:
            self.out.write(chunk)
        piece.kept = []

    def _advance(self):
        while self.end is None:
            piece = self.pieces.get(self.next)
            if piece is None:
                return
            self._flush(piece)  # from now on it is written as it comes
            if not piece.done:
                return
            del self.pieces[self.next]
            if piece.size < self.length:
                self.end = piece.offset + piece.size
            else:
                self.next += self.length
        # Pieces beyond the end bring nothing that belongs to the content.
        for offset in [o for o, p in self.pieces.items() if p.done and p.size <= self.length]:
            del self.pieces[offset]
