"""The watch command: what changes below DIR, as the agent reports it."""

import sys

from ..errors import EXIT_ERROR, EXIT_INTERRUPTED, EXIT_OK
from ..exchange import Exchange
from ..output import print_json, print_text, printable_name
from ..text import shown_text, wire_text


def command_watch(command):
    """Prints what changes below DIR as the agent reports it, until Ctrl-C."""
    options = command.options
    path = command.path(options.path)
    request = {"operation": "fs", "method": "watch", "path": path, "recursive": not options.no_recursive}
    if options.exclude:
        for prefix in options.exclude:
            wire_text(prefix, "exclude prefix")
        request["exclude"] = options.exclude
    replies = []
    events = [0]

    def on_message(message, line, known):
        if known is None:
            return
        if message.get("kind") != "change":
            replies.append(message)
            return
        events[0] += 1
        changes = message.get("changes") or []
        if options.json:
            print_json({"changes": changes, "overflow": message.get("overflow") is True}, sys.stdout, compact=True)
            return
        if events[0] == 1:
            sys.stderr.write("korvel: watching {} (Ctrl-C ends it)\n".format(shown_text(path)))
            sys.stderr.flush()
        if message.get("overflow") is True:
            sys.stderr.write("korvel: watch {}: changes may have been lost; rescan\n".format(shown_text(path)))
            sys.stderr.flush()
        if changes:
            print_text("".join(printable_name(name) + "\n" for name in changes))

    exchange = Exchange(command.session, on_message)
    request = dict(request, id=command.session.fresh_id(), kind="request")
    exchange.pending[request["id"]] = request
    command.session.send(request)
    exchange.wait()
    reply = replies[0]
    if reply.get("kind") == "error":
        if exchange.interrupted and reply.get("code") == "aborted":
            return EXIT_INTERRUPTED
        command.report_error("watch {}".format(shown_text(path)), reply)
        return EXIT_ERROR
    return EXIT_OK


def define_watch(parser):
    parser.set_defaults(run=command_watch)
    parser.add_argument("path", metavar="DIR", help="the directory to watch")
    parser.add_argument("--no-recursive", action="store_true", help="only DIR's own entries, not the tree below")
    parser.add_argument("--exclude", metavar="PREFIX", action="append",
                        help="a relative path prefix whose changes are not reported (repeatable), "
                        "for example .git/objects")
