"""The command line: korvel's global options, the table of commands, and the
parser built from them. Each command's own options come from define_NAME in
its module, which is imported only when that command's parser is built."""

from .arguments import TIMEOUT_RANGE, Parser, bounded
from .protocol import HELLO_TIMEOUT, PROTOCOL, VERSION

SHELL_HELP = """Each line is a command of korvel without the global options
(stat, ls, read, mkdir, rm, mv, cp, realpath, mktemp, git), or a JSON message,
alone or after "raw", sent as typed and shown with its reply as `raw --wait`
does. Handles opened here stay open until the shell ends. `help COMMAND`
shows a command's options; Ctrl-D ends the shell.
"""


class Entry:
    """One command: its name, the module of this package that defines and
    runs it (with define_NAME), the line `korvel --help` gives it, the text
    of `korvel NAME --help` (the summary when left out), and any other
    settings of its parser."""

    def __init__(self, name, module, summary, description=None, **settings):
        self.name = name
        self.module = module
        self.summary = summary
        self.description = description or summary
        self.settings = settings


# In the order `korvel --help` lists them.
COMMANDS = (
    Entry("stat", "commands.files", "metadata of PATH",
          "Shows the metadata of PATH; a symbolic link is described itself unless -L is given."),
    Entry("read", "commands.files", "write the bytes of FILE to stdout",
          "Writes the bytes of FILE to stdout, unchanged, read in pieces (an agent without "
          "pieces answers files of at most 64 MiB)."),
    Entry("write", "commands.files", "replace FILE with the bytes of stdin",
          "Creates or replaces FILE with the bytes of stdin (under 72 MiB)."),
    Entry("ls", "commands.files", "the entries of DIR",
          "Lists the names in DIR, one a line, sorted; --json gives each entry's type too."),
    Entry("mkdir", "commands.files", "create directories", "Creates each DIR."),
    Entry("rm", "commands.files", "remove files or trees", "Removes each PATH; a directory needs -r."),
    Entry("mv", "commands.files", "rename SOURCE to DEST",
          "Renames SOURCE to DEST on one file system, replacing DEST as rename(2) does."),
    Entry("cp", "commands.files", "copy a regular file", "Copies the regular file SOURCE to DEST, replacing DEST."),
    Entry("realpath", "commands.files", "the canonical path of PATH",
          "Prints PATH with every link, '.' and '..' resolved."),
    Entry("mktemp", "commands.files", "create a fresh directory",
          "Creates a directory with a unique name (mode 700) and prints its path."),
    Entry("git", "commands.git", "run git in REPO", add_help=False),
    Entry("watch", "commands.watch", "print what changes below DIR",
          "Prints the path, relative to DIR, of each entry created, modified, removed or "
          "renamed below DIR, one a line, as the agent reports them, until Ctrl-C; "
          "--json prints each event as one JSON line instead."),
    Entry("raw", "commands.raw", "send JSON messages as they are",
          "Sends each JSON message as one line and prints every line the agent writes, "
          "as it comes, on stdout."),
    Entry("shell", "commands.shell", "one agent, a command or JSON message a line",
          "Reads commands from stdin, one a line, all on one agent, so that handles live "
          "across commands. " + SHELL_HELP.replace("\n", " ")),
    Entry("install", "install", "put the agent on the --ssh host",
          "Asks HOST for `uname -sm`, uploads the matching dist/ artefacts of the agent and "
          "korvel-session through the same ssh connection into the remote directory, checks "
          "their SHA-256 there and that the agent runs."),
)


def add_global_options(parser):
    parser.add_argument("--version", action="version", version="korvel {} (protocol {})".format(VERSION, PROTOCOL))
    parser.add_argument("--agent", metavar="PATH", help="the agent to start (default: $KORVEL_AGENT)")
    parser.add_argument("--ssh", metavar="HOST", help="run the agent on HOST through ssh")
    parser.add_argument(
        "--ssh-command",
        metavar="CMD",
        help='the ssh command line, split as a shell would (default: $KORVEL_SSH, else "ssh")',
    )
    parser.add_argument(
        "--remote-agent",
        metavar="CMD",
        help="what the remote shell runs instead of the installed agent (default: $KORVEL_REMOTE_AGENT)",
    )
    parser.add_argument(
        "--remote-dir",
        metavar="DIR",
        help="where install puts the agent on HOST and --ssh looks for it, relative to the remote HOME "
        "unless absolute (default: $KORVEL_REMOTE_DIR, else ~/.cache/korvel)",
    )
    parser.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=bounded(float, TIMEOUT_RANGE[0], TIMEOUT_RANGE[1], "--timeout"),
        default=HELLO_TIMEOUT,
        help="how long to wait for the agent's hello line, 0.1–86400 (default 10)",
    )
    parser.add_argument(
        "--session",
        action="store_true",
        help="run the agent in a korvel-session that outlives the connection: "
        "a dropped ssh is re-attached on its own",
    )
    parser.add_argument(
        "--session-program",
        metavar="PATH",
        help="the korvel-session to run (default: $KORVEL_SESSION, else the one beside the agent; "
        "with --ssh the installed one, else the one on the remote PATH)",
    )
    parser.add_argument("--json", action="store_true", help="print results as one JSON line each, for scripts")
    parser.add_argument("-v", "--verbose", action="store_true", help="echo every line sent and received to stderr")


def command_module(name, member):
    """This package's module name ("commands.files"), imported as the import
    statement does it, so that -X importtime shows it as it shows the rest."""
    return __import__(name, globals(), None, [member], 1)


def build_parser(only=None):
    """The parser of every command, or, with only, of that one alone (and
    None when no command has that name): building all of them would add
    milliseconds to every start."""
    chosen = [command for command in COMMANDS if only is None or command.name == only]
    if not chosen:
        return None
    parser = Parser(
        prog="korvel",
        allow_abbrev=False,
        description="Send requests to korvel-remote-helper and show its replies.",
        epilog="The agent is --agent, else $KORVEL_AGENT, else build/bin/korvel-remote-helper of the "
        "checkout this korvel belongs to, else korvel-remote-helper on PATH; "
        "with --ssh it runs on HOST. Relative paths start at the current directory, "
        "or at the remote HOME with --ssh. `korvel COMMAND --help` describes a command.",
    )
    add_global_options(parser)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    for command in chosen:
        module = command_module(command.module, "define_" + command.name)
        sub = commands.add_parser(command.name, help=command.summary,
                                  description=command.description, **command.settings)
        getattr(module, "define_" + command.name)(sub)
    return parser


GLOBAL_VALUE_OPTIONS = (
    "--agent", "--ssh", "--ssh-command", "--remote-agent", "--remote-dir", "--timeout", "--session-program"
)


def command_index(argv):
    """Where the command word stands, past the global options."""
    index = 0
    while index < len(argv):
        word = argv[index]
        if word in GLOBAL_VALUE_OPTIONS:
            index += 2
        elif word.startswith("-"):
            index += 1
        else:
            return index
    return None


def parse_arguments(argv, parser=None):
    index = command_index(argv)
    if parser is None and index is not None and not {"-h", "--help"} & set(argv[:index]):
        parser = build_parser(only=argv[index])
    parser = parser or build_parser()
    if index is None or argv[index] != "git":
        options = parser.parse_args(argv)
    else:
        # Everything after "git" belongs to git, apart from korvel's few
        # options in front; argparse would take git's dashes for its own.
        options = parser.parse_args(argv[: index + 1])
        from .commands.git import parse_git

        vars(options).update(vars(parse_git(argv[index + 1 :])))
    options.keep_open = False
    return options
