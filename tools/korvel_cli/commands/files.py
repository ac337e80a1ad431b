"""The commands on files: stat, read, write, ls, mkdir, rm, mv, cp, realpath
and mktemp. Each define_NAME adds its command's arguments and what runs it."""

import sys

from ..arguments import MODE_RANGE, READDIR_LIMIT_RANGE, bounded
from ..errors import EXIT_ERROR, EXIT_OK
from ..errors import SessionError
from ..exchange import Exchange, run_one
from ..output import printable_name, stat_text
from ..text import shown_text
from ..transfer import (PIECE_BYTES, PIECES_IN_FLIGHT, Content, OrderedPieces, a2b_base64, read_input, read_stdin,
                        write_file_line)


def simple_request(method, members=None, show=None):
    """A command that sends one fs request about options.path."""

    def run(command):
        path = command.path(command.options.path)
        reply = command.request(method, path, members(command.options) if members else None)
        if reply is None:
            return EXIT_ERROR
        if show is not None:
            show(command, path, reply.get("value"))
        return EXIT_OK

    return run


def for_each_path(method, members):
    """A command that sends one fs request per path in options.paths, in order."""

    def run(command):
        paths = [command.path(text) for text in command.options.paths]
        status = EXIT_OK
        for path in paths:
            if command.request(method, path, members(command.options)) is None:
                status = EXIT_ERROR
        return status

    return run


def show_stat(command, path, value):
    command.show(value, stat_text(path, value))


def show_entries(command, path, value):
    names = sorted((entry.get("name", "") for entry in value), key=lambda name: name.encode("utf-8"))
    command.show(value, "".join(printable_name(name) + "\n" for name in names))


def show_path(command, path, value):
    command.show(value, value + "\n")


def command_read(command):
    path = command.path(command.options.path)
    reply = command.request("open", path, {"read": True})
    if reply is None:
        return EXIT_ERROR
    handle = reply.get("value")
    try:
        failure = PiecedRead(command.session, handle).run()
    except SessionError:
        raise
    except BaseException:
        # A shell's agent outlives the command (an interrupt, a full disk):
        # its handle must not.
        try:
            close_handle(command.session, handle)
        except SessionError:
            pass
        raise
    for reply in (failure, close_handle(command.session, handle)):
        if reply is not None and reply.get("kind") == "error":
            command.report_error("read {}".format(shown_text(path)), reply)
            return EXIT_ERROR
    return EXIT_OK


def close_handle(session, handle):
    if session.ended:
        return None
    reply, _ = run_one(session, {"operation": "fs", "method": "handle-close", "handle": handle})
    return reply


class PiecedRead:
    """The pieces of one open file onto stdout, in order, up to
    PIECES_IN_FLIGHT at once.

    The first piece goes out with the handle's "handle-stat" and reads at
    the descriptor's offset, as every agent does. Only a regular file longer
    than one piece is read with "offset", several pieces at once: an agent
    that ignores the member then answers its first piece with the whole
    file, more than asked, and OrderedPieces takes that as the file. Any
    other source (a FIFO takes no offset, a file under /proc tells no size)
    is read one piece after the other, each from where the last ended."""

    def __init__(self, session, handle):
        self.session = session
        self.handle = handle
        self.output = OrderedPieces(sys.stdout.fileno(), PIECE_BYTES)
        self.exchange = Exchange(session, self.on_message)
        self.pieces = {}  # request id: PieceSink, while in flight
        self.size = None  # from "handle-stat": a regular file's length, once known
        self.stat_id = None
        self.next_offset = 0
        self.failure = None  # the first error reply

    def run(self):
        """Reads it all; the first error reply, or None."""
        sys.stdout.flush()
        self.stat_id = self.send({"operation": "fs", "method": "handle-stat", "handle": self.handle})
        self.send_piece(offset=False)
        self.exchange.wait()
        if self.output.error is not None:
            raise self.output.error
        if self.exchange.interrupted and self.failure is None and self.output.end is None:
            raise KeyboardInterrupt
        return self.failure

    def send(self, request):
        request = dict(request, id=self.session.fresh_id(), kind="request")
        self.exchange.pending[request["id"]] = request
        self.session.send(request)
        return request["id"]

    def send_piece(self, offset=True):
        piece = self.output.sink(self.next_offset)
        request = {"operation": "fs", "method": "handle-readFile", "handle": self.handle, "length": PIECE_BYTES}
        if offset:
            request["offset"] = self.next_offset
        request = dict(request, id=self.session.fresh_id(), kind="request")
        self.pieces[request["id"]] = piece
        if self.session.streams_content:
            self.session.sinks[request["id"]] = piece
        self.exchange.pending[request["id"]] = request
        self.session.send(request)
        self.next_offset += PIECE_BYTES

    def on_message(self, message, line, request):
        if request is None or message.get("kind") not in ("result", "error"):
            return
        request_id = message.get("id")
        if request_id == self.stat_id:
            value = message.get("value")
            if message.get("kind") == "result" and isinstance(value, dict) and value.get("file") is True:
                size = value.get("size")
                self.size = size if isinstance(size, int) and not isinstance(size, bool) else 0
            else:
                self.size = 0
        else:
            piece = self.pieces.pop(request_id)
            self.session.sinks.pop(request_id, None)
            if message.get("kind") == "error":
                if self.failure is None:
                    self.failure = message
            else:
                self.output.finish(piece, decoded_chunks(message.get("value"), piece))
        self.send_more()

    def send_more(self):
        if (self.size is None or self.failure is not None or self.exchange.interrupted
                or self.output.error is not None):
            return
        output = self.output
        while output.end is None and len(self.pieces) < PIECES_IN_FLIGHT:
            if self.size > PIECE_BYTES:
                # Beyond the size it had only once every piece came back full.
                if self.next_offset >= self.size and output.next < self.next_offset:
                    return
                self.send_piece()
            else:
                if self.pieces or output.next < self.next_offset:
                    return
                self.send_piece(offset=False)


def decoded_chunks(value, piece):
    """The decoded bytes of a piece's reply that were not handed to its
    sink as they came: all of them when the session keeps lines whole."""
    if isinstance(value, Content):
        return value.chunks if value.sink is None else ()
    if isinstance(value, str):
        return (a2b_base64(value.encode("ascii")),)
    raise SessionError("the agent answered a read with a value that is no content: {}".format(type(value).__name__))


def command_stat(command):
    method = "stat" if command.options.dereference else "lstat"
    return simple_request(method, show=show_stat)(command)


def command_write(command):
    options = command.options
    path = command.path(options.path)
    members = {}
    if options.mode is not None:
        members["mode"] = options.mode
    if options.exclusive:
        members["exclusive"] = True
    data = getattr(options, "input", None)
    if data is None:
        data = read_stdin()
    data = memoryview(data)
    request = dict({"id": command.session.fresh_id(), "kind": "request", "operation": "fs"},
                   method="writeFile", path=path, **members)
    pieces, head = write_file_line(request, data, getattr(options, "encoded", None))
    replies = []
    exchange = Exchange(command.session, lambda message, _, request: request and replies.append(message))
    exchange.pending[request["id"]] = request
    command.session.send_line(pieces, shown=head + b"...")
    exchange.wait()
    if replies[0].get("kind") == "error":
        command.report_error("write {}".format(path), replies[0])
        return EXIT_ERROR
    return EXIT_OK


def command_mktemp(command):
    prefix = command.options.prefix
    if prefix is None:
        prefix = command.session.hello.get("temporary", "/tmp").rstrip("/") + "/korvel-"
    path = command.path(prefix, "prefix")
    reply = command.request("mkdtemp", path)
    if reply is None:
        return EXIT_ERROR
    show_path(command, path, reply.get("value"))
    return EXIT_OK


def two_paths(method):
    def run(command):
        source = command.path(command.options.source, "source")
        destination = command.path(command.options.destination, "destination")
        return EXIT_OK if command.request(method, source, {"destination": destination}) else EXIT_ERROR

    return run


def mode_option(parser, text):
    parser.add_argument("--mode", type=bounded(int, MODE_RANGE[0], MODE_RANGE[1], "--mode", octal=True),
                        help=text)


def define_stat(parser):
    parser.set_defaults(run=command_stat)
    parser.add_argument("path", metavar="PATH", help="the path to describe")
    parser.add_argument("-L", "--dereference", action="store_true", help="follow a symbolic link (stat, not lstat)")


def define_read(parser):
    parser.set_defaults(run=command_read)
    parser.add_argument("path", metavar="FILE", help="the file to read")


def define_write(parser):
    parser.set_defaults(run=command_write)
    parser.add_argument("path", metavar="FILE", help="the file to create or replace")
    mode_option(parser, "octal permission bits for a new file, 0–7777 (default 666, less the umask)")
    parser.add_argument("--exclusive", action="store_true", help="fail if FILE exists")
    parser.set_defaults(prepare=read_input)


def define_ls(parser):
    parser.set_defaults(run=simple_request(
        "readdir", lambda o: {} if o.limit is None else {"limit": o.limit}, show_entries))
    parser.add_argument("path", metavar="DIR", help="the directory to list")
    parser.add_argument("--limit", type=bounded(int, READDIR_LIMIT_RANGE[0], READDIR_LIMIT_RANGE[1], "--limit"),
                        help="at most this many entries, 0–100001 (default 100001)")


def define_mkdir(parser):
    parser.set_defaults(run=for_each_path(
        "mkdir", lambda o: dict({"recursive": True} if o.parents else {},
                                **({} if o.mode is None else {"mode": o.mode}))))
    parser.add_argument("paths", metavar="DIR", nargs="+", help="a directory to create")
    parser.add_argument("-p", "--parents", action="store_true",
                        help="create missing parents too, and accept an existing directory")
    mode_option(parser, "octal permission bits, 0–7777 (default 777, less the umask)")


def define_rm(parser):
    parser.set_defaults(run=for_each_path(
        "rm", lambda o: dict({"recursive": True} if o.recursive else {}, **({"force": True} if o.force else {}))))
    parser.add_argument("paths", metavar="PATH", nargs="+", help="a file or directory to remove")
    parser.add_argument("-r", "--recursive", action="store_true", help="remove directories and their contents")
    parser.add_argument("-f", "--force", action="store_true", help="a missing PATH is no error")


def define_mv(parser):
    parser.set_defaults(run=two_paths("rename"))
    parser.add_argument("source", metavar="SOURCE", help="the path to rename")
    parser.add_argument("destination", metavar="DEST", help="its new path")


def define_cp(parser):
    parser.set_defaults(run=two_paths("copyFile"))
    parser.add_argument("source", metavar="SOURCE", help="the regular file to copy")
    parser.add_argument("destination", metavar="DEST", help="the path of the copy")


def define_realpath(parser):
    parser.set_defaults(run=simple_request("realpath", show=show_path))
    parser.add_argument("path", metavar="PATH", help="the path to resolve")


def define_mktemp(parser):
    parser.set_defaults(run=command_mktemp)
    parser.add_argument("prefix", metavar="PREFIX", nargs="?",
                        help="the start of the new path (default: the agent's temporary directory/korvel-)")
