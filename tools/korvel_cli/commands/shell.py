"""The shell command: lines from stdin, each a command or a JSON message,
all on one agent."""

import shlex
import sys

from ..command_line import SHELL_HELP, build_parser, parse_arguments
from ..errors import EXIT_OK, EXIT_USAGE, UsageError
from ..exchange import Command


def command_shell(command):
    session, options = command.session, command.options
    interactive = sys.stdin.isatty()
    status = EXIT_OK
    parser = build_parser()
    while not session.ended:
        if interactive:
            sys.stderr.write("korvel> ")
            sys.stderr.flush()
        try:
            line = sys.stdin.buffer.readline()
        except KeyboardInterrupt:
            sys.stderr.write("\n")
            continue
        if not line:
            break
        text = line.decode("utf-8", "surrogateescape").strip()
        if not text or text.startswith("#"):
            continue
        try:
            # A JSON message is taken as typed, quotes and all, alone or after "raw".
            if text.startswith("{"):
                words = ["raw", "--wait", text]
            elif text.split(None, 1)[0] == "raw" and text[3:].strip().startswith("{"):
                words = ["raw", "--wait", text[3:].strip()]
            else:
                words = shlex.split(text)
            if words[:1] == ["help"]:
                words = words[1:] + ["--help"] if len(words) > 1 else ["--help"]
                if words == ["--help"]:
                    sys.stdout.write(SHELL_HELP)
                    sys.stdout.flush()
                    continue
            inner = parse_arguments(words, parser)
            if inner.command in ("shell", "install", "write") or getattr(inner, "stdin", False):
                raise UsageError("{} reads stdin, which is this shell's; use it outside".format(inner.command))
            inner.json = options.json
            inner.keep_open = True
            status = inner.run(Command(session, inner))
        except UsageError as error:
            sys.stderr.write("korvel: {}\n".format(error))
            status = EXIT_USAGE
        except ValueError as error:  # shlex: an unclosed quote
            sys.stderr.write("korvel: {}\n".format(error))
            status = EXIT_USAGE
        except SystemExit as done:  # --help
            status = done.code if isinstance(done.code, int) else EXIT_USAGE
    return status


def define_shell(parser):
    parser.set_defaults(run=command_shell)
