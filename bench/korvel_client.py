"""tools/korvel against scp and against a bare buffered client.

Moves one 50 MiB file each way and lists a directory of 20,000 entries:
locally (korvel, a bare client of a dozen lines, ls -la) and through an sshd
of our own on 127.0.0.1 (korvel --ssh, the bare client through ssh, scp).
Through ssh every session starts the user's login shell (korvel's agent and
Debian's sftp-server alike); the transfers run with a benchmark-only HOME
whose rc files are empty, for korvel and scp the same, and one more sshd as
configured shows what the login shell costs. "ssh start" is a session that
moves nothing (korvel stat, scp of one byte, ssh true); ssh cat of the file
and of its Base64 text is the channel's floor. Each case runs RUNS times,
the cases interleaved and the tools of a case in the opposite order every
other round, so that the machine's load falls on all alike; the table gives
the median and the spread in seconds, and each korvel figure as a multiple
of its reference.

    python3 bench/korvel_client.py [RUNS]
    python3 bench/korvel_client.py --clean-login [RUNS]
    KORVEL_TOOL=/tmp/before/korvel python3 bench/korvel_client.py [RUNS]
    KORVEL_BEFORE=/tmp/before/korvel python3 bench/korvel_client.py [RUNS]

The client's modules are compiled into their __pycache__ first, as a
Python that may write there does on the first run.

--clean-login runs only the transfers through ssh, korvel against scp, on an
sshd of its own that gives every login an empty HOME (SetEnv HOME=), so that
no shell start-up file runs for either tool; both use the same ssh options,
the order alternates every round, and the copy's bytes are checked after
each transfer (as in every other transfer case). The load average is shown
before and after.

A copy of the client is korvel with the korvel_cli/ beside it (cp -r tools
/tmp/before). KORVEL_BEFORE adds that copy beside the current one to every
read and write, interleaved with it, as "korvel before".
"""

import base64
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "tools"))
import private_sshd  # noqa: E402

AGENT = os.environ.get("KORVEL_AGENT", os.path.join(TOP, "build", "bin", "korvel-remote-helper"))
# KORVEL_TOOL names another copy of the client, to measure it before a change.
KORVEL = [sys.executable, os.path.abspath(os.environ.get("KORVEL_TOOL", os.path.join(TOP, "tools", "korvel")))]
BEFORE = [sys.executable, os.path.abspath(os.environ["KORVEL_BEFORE"])] if os.environ.get("KORVEL_BEFORE") else None
SFTP_SERVER = "/usr/lib/openssh/sftp-server"
SIZE = 50 * 1024 * 1024
ENTRIES = 20000

# The bare client: what any host does, buffered pipes and one request.
BARE = r"""
import base64, json, subprocess, sys
method, path = sys.argv[2], sys.argv[3]
agent = subprocess.Popen(json.loads(sys.argv[1]), stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=1 << 20)
agent.stdout.readline()
request = {"id": 1, "kind": "request", "operation": "fs", "method": method, "path": path}
if method == "writeFile":
    request["data"] = base64.b64encode(sys.stdin.buffer.read()).decode()
agent.stdin.write(json.dumps(request).encode() + b"\n")
agent.stdin.flush()
reply = json.loads(agent.stdout.readline())
if method == "readFile":
    sys.stdout.buffer.write(base64.b64decode(reply["value"]))
agent.stdin.close()
sys.exit(agent.wait() or reply["kind"] != "result")
"""


def timed(command, stdin=None, stdout=None):
    with open(stdin or os.devnull, "rb") as source, open(stdout or os.devnull, "wb") as sink:
        started = time.monotonic()
        subprocess.run(command, stdin=source, stdout=sink, check=True)
        return time.monotonic() - started


class Mismatch(Exception):
    pass


def same_bytes(path, expected):
    with open(path, "rb") as f:
        return f.read() == expected


def transfer(command, copy, expected, stdin=None, stdout=None):
    """timed() of a command that makes copy, which must then hold exactly
    expected: the copy is removed first, so a tool that writes nothing
    cannot pass on what the one before left."""
    try:
        os.unlink(copy)
    except FileNotFoundError:
        pass
    seconds = timed(command, stdin, stdout)
    if not same_bytes(copy, expected):
        raise Mismatch("{} left other bytes in {}".format(" ".join(command[:3]), copy))
    return seconds


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def add_before(cases, data, copy, expected, sshd):
    """The KORVEL_BEFORE copy of the client, right after the current one in
    each read and write case."""
    def with_before(case, tool):
        tools = list(cases[case].items())
        tools.insert(1, ("korvel before", tool))
        cases[case] = dict(tools)

    with_before("local read", lambda: transfer(BEFORE + ["read", data], copy, expected, stdout=copy))
    with_before("local write", lambda: transfer(BEFORE + ["write", copy], copy, expected, stdin=data))
    if sshd is not None:
        remote = BEFORE + ["--ssh", sshd.host, "--ssh-command", sshd.ssh_command(), "--remote-agent", AGENT]
        with_before("ssh read", lambda: transfer(remote + ["read", data], copy, expected, stdout=copy))
        with_before("ssh write", lambda: transfer(remote + ["write", copy], copy, expected, stdin=data))


def clean_login_cases(work, data, copy, expected):
    """korvel and scp, reading and writing through an sshd that gives each
    login an empty HOME: no rc file runs, for either tool."""
    reason = private_sshd.unavailable()
    if reason is not None:
        sys.exit("no clean-login case: {}".format(reason))
    sftp = SFTP_SERVER if os.access(SFTP_SERVER, os.X_OK) else "internal-sftp"
    home = os.path.join(work, "empty-home")
    os.mkdir(home)
    os.mkdir(os.path.join(work, "clean"))
    sshd = private_sshd.PrivateSshd(os.path.join(work, "clean"), sftp, "SetEnv HOME={}\n".format(home))
    sshd.start()
    ssh = sshd.ssh_words()
    remote = KORVEL + ["--ssh", sshd.host, "--ssh-command", " ".join(ssh), "--remote-agent", AGENT]
    scp = ["scp", "-q"] + ["-P" if w == "-p" else w for w in ssh[1:]]
    at = sshd.host + ":"
    cases = {
        "ssh read, clean login": {
            "korvel --ssh": lambda: transfer(remote + ["read", data], copy, expected, stdout=copy),
            "scp": lambda: transfer(scp + [at + data, copy], copy, expected),
        },
        "ssh write, clean login": {
            "korvel --ssh": lambda: transfer(remote + ["write", copy], copy, expected, stdin=data),
            "scp": lambda: transfer(scp + [data, at + copy], copy, expected),
        },
    }
    if BEFORE is not None:
        before = BEFORE + remote[len(KORVEL):]
        for case, words, kind in (("ssh read, clean login", ["read", data], "stdout"),
                                  ("ssh write, clean login", ["write", copy], "stdin")):
            tools = list(cases[case].items())
            tools.insert(1, ("korvel before", lambda words=words, kind=kind: transfer(
                before + words, copy, expected, **{kind: copy if kind == "stdout" else data})))
            cases[case] = dict(tools)
    return sshd, cases


def keep_bytecode(tool):
    """Compiles the client's modules into their __pycache__, as the first
    run of any Python that may write there does: with PYTHONDONTWRITEBYTECODE
    in the environment (or a copy that cannot be written) each start would
    compile them again, 15-35 ms here, which no installed korvel pays."""
    import compileall

    compileall.compile_dir(os.path.join(os.path.dirname(os.path.realpath(tool)), "korvel_cli"), quiet=1)


def run_cases(cases, runs):
    """Runs every case RUNS times, interleaved, and prints the table; the
    times by (case, tool)."""
    print("load average before: {}".format(load_average()))
    times = {(case, name): [] for case, tools in cases.items() for name in tools}
    for round_ in range(runs):
        for case, tools in cases.items():
            # Every other round in the opposite order: what one run leaves
            # behind (dirty pages of the copy, a warm cache) then falls on
            # each tool alike.
            order = list(tools.items())
            for name, run in order if round_ % 2 == 0 else reversed(order):
                times[(case, name)].append(run())
    print("load average after: {}\n".format(load_average()))
    print("| case | tool | median s | range s | korvel / this |")
    print("|---|---|---|---|---|")
    for case, tools in cases.items():
        mine = next(iter(tools))
        first = statistics.median(times[(case, mine)])
        for name in tools:
            values = times[(case, name)]
            median = statistics.median(values)
            ratio = "" if name == mine else "{:.2f}".format(first / median)
            print("| {} | {} | {:.2f} | {:.2f}–{:.2f} | {} |".format(
                case, name, median, min(values), max(values), ratio))
    return times


def main():
    words = sys.argv[1:]
    clean_login = "--clean-login" in words
    words = [w for w in words if w != "--clean-login"]
    runs = int(words[0]) if words else (7 if clean_login else 5)
    for tool in [KORVEL[1]] + ([BEFORE[1]] if BEFORE else []):
        keep_bytecode(tool)
    work = tempfile.mkdtemp(prefix="korvel-bench-")
    sshds = {}
    try:
        data = os.path.join(work, "data")
        expected = os.urandom(SIZE)
        with open(data, "wb") as f:
            f.write(expected)
        encoded = base64.b64encode(expected)
        copy = os.path.join(work, "copy")
        if clean_login:
            sshds["clean"], cases = clean_login_cases(work, data, copy, expected)
            run_cases(cases, runs)
            return
        listing = os.path.join(work, "many")
        os.mkdir(listing)
        for i in range(ENTRIES):
            open(os.path.join(listing, "entry-%05d" % i), "w").close()
        bare = [sys.executable, "-c", BARE]
        env_agent = dict(os.environ, KORVEL_AGENT=AGENT)
        os.environ.update(env_agent)

        cases = {
            "local read": {
                "korvel": lambda: transfer(KORVEL + ["read", data], copy, expected, stdout=copy),
                "bare client": lambda: transfer(bare + [json.dumps([AGENT]), "readFile", data], copy, expected,
                                               stdout=copy),
            },
            "local write": {
                "korvel": lambda: transfer(KORVEL + ["write", copy], copy, expected, stdin=data),
                "bare client": lambda: transfer(bare + [json.dumps([AGENT]), "writeFile", copy], copy, expected,
                                               stdin=data),
            },
            "local ls of 20,000": {
                "korvel": lambda: timed(KORVEL + ["ls", listing]),
                "ls -la": lambda: timed(["ls", "-la", listing]),
            },
        }
        reason = private_sshd.unavailable()
        if reason is None:
            # Two sshds of our own, both with the sftp server Debian's sshd
            # runs, which like korvel's agent starts through the login shell
            # (internal-sftp would skip it): one as the user's shell and rc
            # files are, to show what the login shell costs, and one whose
            # sessions get a benchmark-only HOME with empty rc files, for the
            # transfers, so that korvel and scp start alike.
            sftp = SFTP_SERVER if os.access(SFTP_SERVER, os.X_OK) else "internal-sftp"
            home = os.path.join(work, "home")
            os.mkdir(home)
            for rc in (".bashrc", ".profile", ".bash_profile", ".zshenv"):
                open(os.path.join(home, rc), "w").close()
            for name, extra in (("configured", ""), ("bench", "SetEnv HOME={}\n".format(home))):
                os.mkdir(os.path.join(work, name))
                sshds[name] = private_sshd.PrivateSshd(os.path.join(work, name), sftp, extra)
                sshds[name].start()

            def tools(sshd):
                ssh = sshd.ssh_words()
                remote = KORVEL + ["--ssh", sshd.host, "--ssh-command", sshd.ssh_command(), "--remote-agent", AGENT]
                scp = ["scp", "-q"] + ["-P" if w == "-p" else w for w in ssh[1:]]
                return ssh + [sshd.host], remote, scp, sshd.host + ":"

            tiny = os.path.join(work, "tiny")
            with open(tiny, "wb") as f:
                f.write(b"x")
            text = os.path.join(work, "data.b64")
            with open(text, "wb") as out:
                out.write(encoded)

            def start_cases(sshd):
                ssh, remote, scp, at = tools(sshd)
                return {
                    "korvel --ssh (stat /)": lambda: timed(remote + ["stat", "/"]),
                    "scp (one byte)": lambda: timed(scp + [at + tiny, copy]),
                    "ssh true": lambda: timed(ssh + ["true"]),
                }

            cases["ssh start, login shell as configured"] = start_cases(sshds["configured"])
            ssh, remote, scp, at = tools(sshds["bench"])
            bare_ssh = json.dumps(ssh + [AGENT])
            cases.update({
                "ssh start": start_cases(sshds["bench"]),
                "ssh read": {
                    "korvel --ssh": lambda: transfer(remote + ["read", data], copy, expected, stdout=copy),
                    "bare client via ssh": lambda: transfer(bare + [bare_ssh, "readFile", data], copy, expected,
                                                            stdout=copy),
                    "scp": lambda: transfer(scp + [at + data, copy], copy, expected),
                    "ssh cat (the file)": lambda: transfer(ssh + ["cat " + data], copy, expected, stdout=copy),
                    "ssh cat (its Base64)": lambda: transfer(ssh + ["cat " + text], copy, encoded, stdout=copy),
                },
                "ssh write": {
                    "korvel --ssh": lambda: transfer(remote + ["write", copy], copy, expected, stdin=data),
                    "bare client via ssh": lambda: transfer(bare + [bare_ssh, "writeFile", copy], copy, expected,
                                                            stdin=data),
                    "scp": lambda: transfer(scp + [data, at + copy], copy, expected),
                    "ssh cat > (the file)": lambda: transfer(ssh + ["cat > " + copy], copy, expected, stdin=data),
                    "ssh cat > (its Base64)": lambda: transfer(ssh + ["cat > " + copy], copy, encoded, stdin=text),
                },
                "ssh ls of 20,000": {
                    "korvel --ssh": lambda: timed(remote + ["ls", listing]),
                    "ssh ls -la": lambda: timed(ssh + ["ls -la " + listing]),
                },
            })
        else:
            print("(no ssh cases: {})".format(reason))

        if BEFORE is not None:
            add_before(cases, data, copy, expected, sshds.get("bench"))

        times = run_cases(cases, runs)
        if ("ssh start", "scp (one byte)") in times:
            # The start of a session (login, the remote shell, the agent or
            # the sftp server) taken away: what the transfer itself costs.
            def median(case, name):
                return statistics.median(times[(case, name)])

            print("\n| transfer only (start taken away) | korvel --ssh s | scp s | korvel / scp |")
            print("|---|---|---|---|")
            for case in ("ssh read", "ssh write"):
                mine = median(case, "korvel --ssh") - median("ssh start", "korvel --ssh (stat /)")
                theirs = median(case, "scp") - median("ssh start", "scp (one byte)")
                print("| {} | {:.2f} | {:.2f} | {:.2f} |".format(case, mine, theirs, mine / theirs))
    except Mismatch as error:
        sys.exit("korvel_client: {}".format(error))
    finally:
        for sshd in sshds.values():
            sshd.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
