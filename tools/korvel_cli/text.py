"""Words and lines made fit to show a person or to send to the agent."""

import os

from .errors import UsageError

# How much of each line -v shows.
SHOWN_BYTES = 400


def fail_text(error_reply):
    return "{}: {}".format(error_reply.get("code"), error_reply.get("message"))


def verbose_start(line):
    """What -v shows of a line: its first SHOWN_BYTES bytes."""
    return line[:SHOWN_BYTES] + (b"..." if len(line) > SHOWN_BYTES else b"")


def first_bytes(line):
    """The start of an offending line, readable whatever its bytes."""
    shown = line[:200].decode("utf-8", "backslashreplace").rstrip("\n")
    return repr(shown) + (" (first 200 bytes)" if len(line) > 200 else "")


def shown_text(text):
    """A command-line word as the person typed it, undecodable bytes and
    control characters escaped."""
    text = os.fsencode(text).decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def wire_text(text, what):
    """Refuses a word the agent cannot take: its lines are UTF-8 JSON."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        raise UsageError(
            "{} '{}' is not UTF-8; the agent takes UTF-8 names only".format(what, shown_text(text))
        )
    return text
