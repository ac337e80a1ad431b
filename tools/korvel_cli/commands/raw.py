"""The raw command: JSON messages sent as they are, every line the agent
writes shown as it comes."""

import json
import sys

from ..errors import EXIT_ERROR, EXIT_OK, UsageError
from ..exchange import Exchange
from ..output import emit, print_json, readable
from ..text import first_bytes, wire_text


def raw_message(text):
    """One argument of "raw": the line to send and the message it stands for.

    A request may leave out "kind" and "id"; they are added in front of the
    given members, whose text is otherwise sent as written."""
    wire_text(text, "message")
    try:
        message = json.loads(text)
    except ValueError as error:
        raise UsageError("not JSON: {}: {}".format(first_bytes(text.encode("utf-8")), error))
    if not isinstance(message, dict):
        raise UsageError("not a JSON object: {}".format(first_bytes(text.encode("utf-8"))))
    # Line breaks can stand only between tokens in valid JSON, so as spaces
    # they keep the message one line without changing it.
    line = text.replace("\r", " ").replace("\n", " ").strip()
    return line, message


def raw_printer(options, status):
    """Shows every line the agent writes, in the order it comes, on stdout:
    readable with content decoded, or as received with --json."""

    def on_message(message, line, request):
        if message.get("kind") == "error" and request is not None:
            status[0] = EXIT_ERROR
        if options.json:
            emit(sys.stdout, bytes(line))
        else:
            print_json(readable(message, request), sys.stdout)

    return on_message


def send_raw(session, exchange, texts, wait_each):
    parsed = [raw_message(text) for text in texts]
    for _, message in parsed:
        if isinstance(message.get("id"), int) and not isinstance(message.get("id"), bool):
            session.claim_id(message["id"])
    outgoing = []
    for line, message in parsed:
        added = []
        if "kind" not in message:
            message["kind"] = "request"
            added.append('"kind":"request"')
        if message["kind"] == "request" and "id" not in message:
            message["id"] = session.fresh_id()
            added.append('"id":{}'.format(message["id"]))
        if added:
            rest = line[1:].lstrip()
            line = "{" + ",".join(added) + ("" if rest.startswith("}") else ",") + rest
        outgoing.append((line, message))
    for line, message in outgoing:
        if message["kind"] == "request":
            try:
                exchange.pending[message["id"]] = message
            except TypeError:
                pass  # an id that is no JSON scalar; the agent ends at it
        session.send_text(line)
        if wait_each:
            exchange.wait()


def command_raw(command):
    session, options = command.session, command.options
    status = [EXIT_OK]
    exchange = Exchange(session, raw_printer(options, status))
    send_raw(session, exchange, options.messages, options.wait)
    if exchange.pending:
        exchange.wait()
    elif not options.keep_open:
        # Only cancels or other kinds: nothing will be answered, so whatever
        # the agent writes until it ends is shown.
        session.end_input()
        printer = raw_printer(options, status)
        while True:
            message, line = session.receive()
            if message is None:
                break
            printer(message, line, None)
    return status[0]


def define_raw(parser):
    parser.set_defaults(run=command_raw)
    parser.add_argument("messages", metavar="JSON", nargs="+", help="a message; kind and id are added when missing")
    parser.add_argument("--wait", action="store_true",
                        help="send each message only after the reply to the request before it")
