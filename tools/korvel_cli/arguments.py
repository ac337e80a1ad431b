"""What the command line and the commands' own options share: argparse with
usage errors as UsageError, and numbers checked against the agent's bounds."""

import argparse
import os
import sys

from .errors import UsageError

# The agent's own bounds, checked here so that a bad option is a usage error
# naming the range instead of a silently applied default.
OUTPUT_LIMIT_RANGE = (1024, 64 * 1024 * 1024)
READDIR_LIMIT_RANGE = (0, 100001)
MODE_RANGE = (0, 0o7777)
TIMEOUT_RANGE = (0.1, 86400.0)


def bounded(kind, low, high, name, octal=False):
    """An argparse type that names the allowed range in its message."""

    def parse(text):
        try:
            value = kind(text, 8) if octal else kind(text)
        except ValueError:
            value = None
        if value is None or not low <= value <= high:
            shown = "{:o}–{:o} (octal)".format(low, high) if octal else "{}–{}".format(low, high)
            raise argparse.ArgumentTypeError("{} must be in {}, not {!r}".format(name, shown, text))
        return value

    return parse


def terminal_columns():
    """The terminal's width as argparse would find it, without the shutil
    it imports for that (with the compression modules shutil brings):
    argparse makes a formatter for every option added, so every start would
    pay for it."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns if columns > 0 else 80


class Formatter(argparse.HelpFormatter):
    def __init__(self, prog, indent_increment=2, max_help_position=24, width=None):
        if width is None:
            width = terminal_columns() - 2
        argparse.HelpFormatter.__init__(self, prog, indent_increment, max_help_position, width)


class Parser(argparse.ArgumentParser):
    """Usage errors become UsageError, so that a shell line can fail alone."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", Formatter)
        argparse.ArgumentParser.__init__(self, *args, **kwargs)

    def error(self, message):
        raise UsageError("{}\n{}".format(message, self.format_usage().rstrip("\n")))
