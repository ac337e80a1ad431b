"""korvel from start to exit: the standard streams, the signals, the command
and the exit status it ends with."""

import os
import signal
import sys

from .command_line import parse_arguments
from .errors import (EXIT_BROKEN_PIPE, EXIT_ERROR, EXIT_INTERRUPTED, EXIT_SESSION, EXIT_USAGE, InstallError,
                     OutputError, SessionError, UsageError)


class Stopped(BaseException):
    """SIGHUP or SIGTERM arrived: korvel cleans up and exits, as after a
    second Ctrl-C."""

    def __init__(self, signum):
        BaseException.__init__(self, signum)
        self.signum = signum


def stop_on_signal(signum, frame):
    raise Stopped(signum)


def hold_signals():
    """While korvel cleans up on its way out, Ctrl-C, SIGHUP and SIGTERM no
    longer cut it short: every wait there is bounded. A handler, not
    SIG_IGN, so that the programs it starts meanwhile get the defaults."""
    for signum in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        if signal.getsignal(signum) not in (signal.SIG_IGN, None):
            signal.signal(signum, lambda *_: None)


# Commands that print nothing when they succeed: a closed stdout does not stop them.
SILENT_COMMANDS = ("write", "mkdir", "rm", "mv", "cp")

# A failure korvel reports: what it says on stderr, and the exit status.
FAILURES = (
    (UsageError, "korvel: {}\n", EXIT_USAGE),
    (InstallError, "korvel: install: {}\n", EXIT_ERROR),
    (SessionError, "korvel: {}\n", EXIT_SESSION),
    (OutputError, "korvel: cannot write the output: {}\n", EXIT_ERROR),
)


def fill_closed_streams():
    """Which of stdin, stdout and stderr korvel was started without
    (`korvel read FILE >&-`), each given /dev/null in its place.

    Otherwise the first pipe to the agent would take the closed number, and
    what is meant for stdout would reach the agent, or stdin's content be
    read from its output."""
    import fcntl

    closed = set()
    streams = (("stdin", os.O_RDONLY, "r"), ("stdout", os.O_WRONLY, "w"), ("stderr", os.O_WRONLY, "w"))
    for fd, (name, flags, mode) in enumerate(streams):
        try:
            # A descriptor open only the other way is as good as closed.
            if fcntl.fcntl(fd, fcntl.F_GETFL) & os.O_ACCMODE in (flags, os.O_RDWR):
                continue
        except OSError:
            pass
        closed.add(name)
        null = os.open(os.devnull, flags)
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
        if getattr(sys, name) is None:
            setattr(sys, name, open(fd, mode, encoding="utf-8", errors="backslashreplace", closefd=False))
    return closed


def check_streams(options, closed):
    """Refuses, before any request, a command that needs a stream it lacks."""
    if "stdout" in closed and options.command not in SILENT_COMMANDS:
        raise OutputError("stdout is closed")
    if "stdin" in closed:
        if options.command in ("write", "shell"):
            raise UsageError("{}: stdin is closed; {} reads it".format(options.command, options.command))
        if getattr(options, "stdin", False):
            raise UsageError("git --stdin: stdin is closed")


def main(argv):
    session = None
    closed = fill_closed_streams()
    try:
        options = parse_arguments(argv)
        check_streams(options, closed)
        if options.command == "install":
            from .install import command_install

            return command_install(options)
        # Imported once the command line is read: --help, --version and a
        # usage error need none of it.
        from .exchange import Command
        from .session import ResumingSession, Session
        from .transport import choose_transport

        kind = ResumingSession if options.session else Session
        if options.session:
            # A closed terminal or a kill must not leave the session's work
            # running for the linger time: end it on the way out.
            for signum in (signal.SIGHUP, signal.SIGTERM):
                if signal.getsignal(signum) is not signal.SIG_IGN:
                    signal.signal(signum, stop_on_signal)
        prepare = getattr(options, "prepare", None)
        session = kind(choose_transport(options), options.verbose, options.timeout,
                       prepare and (lambda: prepare(options)))
        status = options.run(Command(session, options))
        session.close()
        return status
    except tuple(failure for failure, _, _ in FAILURES) as error:
        for failure, message, code in FAILURES:
            if isinstance(error, failure):
                sys.stderr.write(message.format(error))
                return code
    except KeyboardInterrupt:
        sys.stderr.write("korvel: interrupted\n")
        return EXIT_INTERRUPTED
    except Stopped as stop:
        try:
            sys.stderr.write("korvel: stopped by {}\n".format(signal.Signals(stop.signum).name))
            sys.stderr.flush()
        except OSError:
            pass  # a terminal that has hung up
        return 128 + stop.signum
    except BrokenPipeError:
        # Whoever read our output has gone ("korvel read FILE | head"): stop
        # as a program killed by SIGPIPE would, without a traceback, and keep
        # Python's last flush from failing again on the way out.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return EXIT_BROKEN_PIPE
    finally:
        if session is not None:
            hold_signals()
            session.kill()
