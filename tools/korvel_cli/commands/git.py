"""The git command: korvel's few options, then git's own arguments as
they are, run by the agent in REPO."""

import argparse
import base64
import sys

from ..arguments import OUTPUT_LIMIT_RANGE, bounded
from ..errors import EXIT_GIT_ERROR, EXIT_INTERRUPTED, EXIT_OK, UsageError
from ..exchange import run_one
from ..output import emit, print_json
from ..text import wire_text
from ..transfer import read_stdin


GIT_USAGE = "korvel git -C REPO [--no-progress] [--stdin] [--max-output-bytes N] [--index-file PATH] [--] ARGS..."
GIT_HELP = GIT_USAGE + """

Runs git in REPO on the agent's machine. git's standard output and standard
error become korvel's own, and its exit status korvel's.

korvel's options come before git's own arguments (or end them with --):
  -C REPO                the repository (relative: from the current or remote home directory)
  --no-progress          show git's stderr when git ends rather than as it comes
  --stdin                send korvel's standard input to git
  --max-output-bytes N   the most bytes of stdout and stderr together, 1024–67108864
  --index-file PATH      git's index file (GIT_INDEX_FILE)
"""


def parse_git(arguments):
    """The arguments of "git": korvel's own options first, then git's.

    Parsed by hand because git's arguments are full of dashes that argparse
    would take for its own."""
    if arguments[:1] in (["-h"], ["--help"]):
        sys.stdout.write("usage: " + GIT_HELP)
        sys.stdout.flush()
        raise SystemExit(EXIT_OK)
    parsed = argparse.Namespace(repo=None, progress=True, stdin=False, max_output_bytes=None, index_file=None)
    rest = list(arguments)
    output_limit = bounded(int, OUTPUT_LIMIT_RANGE[0], OUTPUT_LIMIT_RANGE[1], "--max-output-bytes")

    def value_of(option):
        if not rest:
            raise UsageError("git: {} needs a value".format(option))
        return rest.pop(0)

    while rest:
        word = rest[0]
        if word == "--":
            rest.pop(0)
            break
        if word == "-C":
            rest.pop(0)
            parsed.repo = value_of("-C")
        elif word.startswith("-C") and len(word) > 2:
            rest.pop(0)
            parsed.repo = word[2:]
        elif word == "--no-progress":
            rest.pop(0)
            parsed.progress = False
        elif word == "--stdin":
            rest.pop(0)
            parsed.stdin = True
        elif word == "--max-output-bytes":
            rest.pop(0)
            try:
                parsed.max_output_bytes = output_limit(value_of(word))
            except argparse.ArgumentTypeError as error:
                raise UsageError("git: {}".format(error))
        elif word == "--index-file":
            rest.pop(0)
            parsed.index_file = value_of(word)
        else:
            break
    if parsed.repo is None:
        raise UsageError("git: -C REPO is required")
    parsed.git_args = rest
    return parsed


def command_git(command):
    options = command.options
    for argument in options.git_args:
        wire_text(argument, "git argument")
    request = {
        "operation": "git",
        "cwd": command.path(options.repo, "repository"),
        "args": options.git_args,
        "progress": options.progress,
    }
    if options.max_output_bytes is not None:
        request["maxOutputBytes"] = options.max_output_bytes
    if options.index_file is not None:
        request["indexFile"] = command.path(options.index_file, "index file")
    if options.stdin:
        request["stdin"] = base64.b64encode(read_stdin()).decode("ascii")

    def on_progress(message):
        emit(sys.stderr, base64.b64decode(message.get("value", "")))

    reply, interrupted = run_one(command.session, request, on_progress)
    if reply.get("kind") == "error":
        command.report_error("git", reply)
        if interrupted and reply.get("code") == "aborted":
            return EXIT_INTERRUPTED
        return EXIT_GIT_ERROR
    value = reply.get("value") or {}
    if options.json:
        print_json(value, sys.stdout, compact=True)
    else:
        emit(sys.stdout, base64.b64decode(value.get("stdout", "")))
        # With progress on, git's standard error has already been shown as it
        # came; the captured copy holds the same bytes.
        if not options.progress:
            emit(sys.stderr, base64.b64decode(value.get("stderr", "")))
    code = value.get("exitCode", 1)
    return code if isinstance(code, int) and 0 <= code <= 255 else 1


def define_git(parser):
    """Only the command's word: parse_git reads the rest."""
    parser.usage = GIT_USAGE
    parser.set_defaults(run=command_git)
