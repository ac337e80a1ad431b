"""korvel's exit statuses and the exceptions that end a command with one."""

EXIT_OK = 0
EXIT_ERROR = 1  # the agent answered with an error; install: the host refused the copy
EXIT_USAGE = 2
EXIT_SESSION = 3  # no agent, no hello, or the agent ended without answering
EXIT_GIT_ERROR = 125  # a git request failed; kept apart from git's own statuses
EXIT_CHANGED_COPY = 126  # the remote launcher: the installed copy failed its check
EXIT_NOT_FOUND = 127  # what a POSIX shell answers for a command it cannot find
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 141  # as a shell reports a program killed by SIGPIPE


class UsageError(Exception):
    pass


class SessionError(Exception):
    """The agent could not be reached, or ended its session early."""


class InstallError(Exception):
    """The remote host could not take or run the agent's copy."""


class OutputError(Exception):
    """stdout or stderr refused our bytes for another reason than a reader
    that has gone (a full disk, a quota)."""
