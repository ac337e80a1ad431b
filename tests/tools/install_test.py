"""korvel --ssh HOST install: the release agent put on a host through ssh.

The built agent stands in for the release artefacts, in a dist directory of
the test's own, so that no release build is needed."""

import hashlib
import os
import shutil
import subprocess
import time
import unittest

from korvel_harness import AGENT, KorvelCase, StandInSshCase, end_sessions
import private_sshd

SESSION = os.path.abspath(os.environ.get("KORVEL_TEST_SESSION", ""))


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def sessions_left(env, bound=60):
    """What `korvel-session list` shows once it shows nothing, or after bound
    seconds: a daemon may take a moment to go after its session has ended."""
    deadline = time.monotonic() + bound
    while True:
        listed = subprocess.run([SESSION, "list"], env=env, stdout=subprocess.PIPE, check=True).stdout
        if not listed or time.monotonic() > deadline:
            return listed
        time.sleep(0.05)


def mounts_work():
    """Whether a tmpfs can be mounted in a mount namespace of our own here."""
    if not shutil.which("unshare"):
        return False
    done = subprocess.run(["unshare", "-m", "sh", "-c", "mount -t tmpfs -o ro tmpfs /mnt"],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return done.returncode == 0


class Install(StandInSshCase):
    ARTEFACT = "korvel-remote-helper-linux-x86_64"

    def setUp(self):
        super().setUp()
        os.mkdir(self.path("dist"))
        os.mkdir(self.path("uname-bin"))
        self.answer_uname("Linux x86_64")
        self.env = dict(self.env, KORVEL_DIST=self.path("dist"),
                        PATH=os.pathsep.join([self.path("uname-bin"), self.env["PATH"]]))
        self.target = self.make_file("f", b"remote bytes")

    def answer_uname(self, answer):
        """What `uname -sm` says on the "remote host"."""
        uname = self.path("uname-bin", "uname")
        with open(uname, "w") as f:
            f.write("#!/bin/sh\necho '{}'\n".format(answer))
        os.chmod(uname, 0o700)

    def put_artefact(self, name=ARTEFACT):
        """The built agent as the artefact name and korvel-session beside it,
        listed in SHA256SUMS as make dist does; the agent's SHA-256."""
        session_name = name.replace("korvel-remote-helper", "korvel-session")
        for program, artefact in ((AGENT, name), (SESSION, session_name)):
            shutil.copy(program, self.path("dist", artefact))
            with open(self.path("dist", "SHA256SUMS"), "a") as f:
                f.write("{}  {}\n".format(sha256(program), artefact))
        return sha256(AGENT)

    def write_sums(self, text):
        with open(self.path("dist", "SHA256SUMS"), "w") as f:
            f.write(text)

    def assert_install_refused(self, text):
        """install fails, says text, and leaves nothing on the host; its stderr."""
        status, out, err = self.korvel("--ssh", "box", "install")
        self.assertEqual((status, out), (1, b""))
        self.assertIn(text, err)
        self.assertEqual(os.listdir(self.path("remote-home")), [])
        return err

    def test_install_then_use(self):
        # Before: the missing agent says how to install it.
        status, out, err = self.korvel("--ssh", "box", "read", self.target)
        self.assertEqual((status, out), (3, b""))
        self.assertIn("korvel --ssh box install", err)

        digest = self.put_artefact()
        status, out, err = self.korvel("--ssh", "box", "install")
        self.assertEqual(status, 0, err)
        installed = self.path("remote-home", ".cache", "korvel", digest, "korvel-remote-helper")
        self.assertEqual(out.decode(), installed + "\n")
        self.assertEqual(os.stat(installed).st_mode & 0o7777, 0o755)
        self.assertEqual(sha256(installed), digest)
        self.assertEqual(sorted(os.listdir(os.path.dirname(installed))), ["korvel-remote-helper", "korvel-session"])
        self.assertEqual(sha256(os.path.join(os.path.dirname(installed), "korvel-session")), sha256(SESSION))

        status, out, err = self.korvel("--ssh", "box", "read", self.target)
        self.assertEqual((status, out, err), (0, b"remote bytes", ""))
        # Again: the same place, and still in use.
        status, out, _ = self.korvel("--ssh", "box", "install")
        self.assertEqual((status, out.decode()), (0, installed + "\n"))

        # Another kind of machine sharing this home does not start that copy.
        self.answer_uname("Darwin arm64")
        status, out, err = self.korvel("--ssh", "box", "read", self.target)
        self.assertEqual((status, out), (3, b""))
        self.assertIn("korvel --ssh box install", err)

    def test_session_uses_the_installed_programs(self):
        os.mkdir(self.path("sockets"))
        env = dict(self.env, TMPDIR=self.path("sockets"))
        for name in ("XDG_RUNTIME_DIR", "KORVEL_SESSION", "KORVEL_REMOTE_AGENT"):
            env.pop(name, None)
        # A failed test leaves no session of its own running.
        self.addCleanup(end_sessions, SESSION, env)
        session = ["--ssh", "box", "--session"]
        status, out, err = self.korvel(*session, "read", self.target, env=env)
        self.assertEqual((status, out), (3, b""))
        self.assertIn("korvel-session: not installed in ", err)
        self.assertIn("`korvel --ssh box install` puts one beside the agent", err)

        digest = self.put_artefact()
        status, out, err = self.korvel("--ssh", "box", "install", env=env)
        self.assertEqual(status, 0, err)
        installed = os.path.dirname(out.decode().rstrip("\n"))
        status, out, err = self.korvel(*session, "read", self.target, env=env)
        self.assertEqual((status, out, err), (0, b"remote bytes", ""))

        # Another korvel-session still starts the installed agent.
        log = self.path("session-words")
        wrapper = self.make_file("other-session", '#!/bin/sh\necho "$@" >> "{}"\nexec "{}" "$@"\n'.format(
            log, SESSION).encode())
        os.chmod(wrapper, 0o755)
        status, out, err = self.korvel(*session, "--session-program", wrapper, "read", self.target, env=env)
        self.assertEqual((status, out, err), (0, b"remote bytes", ""))
        with open(log) as f:
            self.assertEqual(f.readline(), "new --agent {}/korvel-remote-helper\n".format(installed))

        # The installed korvel-session is checked as the agent is.
        changed = self.path("changed-session")
        shutil.copy(SESSION, changed)
        with open(changed, "ab") as f:
            f.write(b"\0")
        os.replace(changed, os.path.join(installed, "korvel-session"))
        status, out, err = self.korvel(*session, "read", self.target, env=env)
        self.assertEqual((status, out), (3, b""))
        self.assertIn("korvel-session: {}/korvel-session has changed since it was installed".format(installed), err)
        self.assertIn("exit status 126", err)
        self.assertIn("`korvel --ssh box install` puts a fresh one", err)
        self.assertIn(digest, installed)
        self.assertEqual(sessions_left(env), b"")

    def test_both_programs_are_needed(self):
        self.put_artefact()
        os.unlink(self.path("dist", "korvel-session-linux-x86_64"))
        self.assert_install_refused("korvel-session-linux-x86_64: No such file or directory (make dist builds it)")

    def test_the_artefact_follows_uname(self):
        cases = [
            ("Linux x86_64", "korvel-remote-helper-linux-x86_64"),
            ("Linux aarch64", "korvel-remote-helper-linux-aarch64"),
            ("Linux arm64", "korvel-remote-helper-linux-aarch64"),
            ("Darwin arm64", "korvel-remote-helper-macos-arm64"),
            ("Darwin x86_64", "korvel-remote-helper-macos-x86_64"),
        ]
        for answer, name in cases:
            with self.subTest(answer=answer):
                # Only the expected artefact exists, under a name the built
                # agent (which runs here) stands in for.
                for other in os.listdir(self.path("dist")):
                    os.unlink(self.path("dist", other))
                digest = self.put_artefact(name)
                self.answer_uname(answer)
                status, out, err = self.korvel("--ssh", "box", "install")
                self.assertEqual(status, 0, err)
                self.assertIn(digest, out.decode())
                self.assertIn(name, err)

    def test_refusals_leave_nothing_behind(self):
        self.put_artefact()
        cases = [
            ("unknown machine", "SunOS i86pc", None, "no agent is built for 'SunOS i86pc'"),
            ("artefact missing", "Darwin arm64", None, "make dist"),
            ("checksum list disagrees", "Linux x86_64", "0" * 64 + "  " + self.ARTEFACT + "\n",
             "does not match its SHA256SUMS entry"),
        ]
        for name, answer, sums, text in cases:
            with self.subTest(name):
                self.answer_uname(answer)
                if sums is not None:
                    self.write_sums(sums)
                self.assert_install_refused(text)

    def test_artefacts_without_a_checksum_line_need_no_verify(self):
        digest = self.put_artefact()
        cases = [
            ("no SHA256SUMS", None, "SHA256SUMS: No such file or directory (make dist writes it"),
            ("no line for the artefact", "0" * 64 + "  korvel-remote-helper-macos-arm64\n",
             "SHA256SUMS has no line for " + self.ARTEFACT),
        ]
        for name, sums, text in cases:
            with self.subTest(name):
                os.unlink(self.path("dist", "SHA256SUMS"))
                if sums is not None:
                    self.write_sums(sums)
                self.assertIn("--no-verify", self.assert_install_refused(text))
                self.write_sums(sums or "")
        status, out, err = self.korvel("--ssh", "box", "install", "--no-verify")
        self.assertEqual(status, 0, err)
        self.assertIn(digest, out.decode())

    def test_a_cached_copy_that_changed_is_not_started(self):
        digest = self.put_artefact()
        status, out, err = self.korvel("--ssh", "box", "install")
        self.assertEqual(status, 0, err)
        installed = out.decode().rstrip("\n")
        # A copy that greets like the agent, so that only its checksum tells.
        with open(installed, "w") as f:
            f.write("#!/bin/sh\necho '{\"home\":\"/\",\"kind\":\"hello\",\"protocol\":2,\"temporary\":\"/tmp\"}'\n"
                    "exec cat >/dev/null\n")
        status, out, err = self.korvel("--ssh", "box", "read", self.target)
        self.assertEqual((status, out), (3, b""))
        self.assertIn("korvel-remote-helper: {} has changed since it was installed (SHA-256 ".format(installed), err)
        self.assertIn("not {})".format(digest), err)
        self.assertIn("exit status 126", err)
        self.assertIn("`korvel --ssh box install` puts a fresh one", err)
        # Installing again mends it.
        status, out, err = self.korvel("--ssh", "box", "install")
        self.assertEqual(status, 0, err)
        status, out, err = self.korvel("--ssh", "box", "read", self.target)
        self.assertEqual((status, out, err), (0, b"remote bytes", ""))

    def test_a_copy_that_arrives_changed_is_not_used(self):
        # The remote check is what catches a copy damaged on the way: a
        # sha256sum there that disagrees stands in for one.
        digest = self.put_artefact()
        with open(self.path("uname-bin", "sha256sum"), "w") as f:
            f.write("#!/bin/sh\necho '{}  $1'\n".format("0" * 64))
        os.chmod(self.path("uname-bin", "sha256sum"), 0o700)
        status, out, err = self.korvel("--ssh", "box", "install")
        self.assertEqual((status, out), (1, b""))
        self.assertIn("the copy's SHA-256 is " + "0" * 64 + ", not " + digest, err)
        root = self.path("remote-home", ".cache", "korvel")
        self.assertEqual(os.listdir(os.path.join(root, digest)), [])
        self.assertEqual(os.listdir(root), [digest])

    def test_install_needs_ssh(self):
        status, _, err = self.korvel("install")
        self.assertEqual(status, 2)
        self.assertIn("--ssh HOST", err)

    @unittest.skipUnless(mounts_work(), "no mount namespace here to give the remote a read-only or noexec home")
    def test_a_home_that_cannot_take_it_and_another_place(self):
        digest = self.put_artefact()
        elsewhere = self.path("elsewhere")
        cases = [("ro", "Read-only file system"), ("noexec", "cannot run")]
        for mount, text in cases:
            with self.subTest(mount=mount):
                env = dict(self.env, KORVEL_TEST_MOUNT=mount)
                status, out, err = self.korvel("--ssh", "box", "install", env=env)
                self.assertEqual((status, out), (1, b""))
                self.assertIn(text, err)
                self.assertIn("--remote-dir", err)

                status, out, err = self.korvel("--ssh", "box", "--remote-dir", elsewhere, "install", env=env)
                self.assertEqual((status, out.decode()), (0, os.path.join(elsewhere, digest, "korvel-remote-helper\n")))
                status, out, err = self.korvel("--ssh", "box", "--remote-dir", elsewhere, "read", self.target, env=env)
                self.assertEqual((status, out, err), (0, b"remote bytes", ""))


@unittest.skipIf(private_sshd.unavailable(), private_sshd.unavailable())
class ThroughRealSshd(KorvelCase):
    """The same through a real sshd on 127.0.0.1 and the user's login shell."""

    def test_install_then_requests(self):
        machine = subprocess.run(["uname", "-sm"], stdout=subprocess.PIPE, check=True).stdout.decode().strip()
        artefact = {"Linux x86_64": "linux-x86_64", "Linux aarch64": "linux-aarch64"}.get(machine)
        if artefact is None:
            self.skipTest("the private sshd is set up for Linux only, not " + machine)
        # The sessions' sockets go into a directory of the test's own.
        sshd = private_sshd.PrivateSshd(self.path(), extra_config="AcceptEnv TMPDIR\n")
        sshd.start()
        self.addCleanup(sshd.stop)
        os.mkdir(self.path("dist"))
        os.mkdir(self.path("sockets"))
        self.addCleanup(end_sessions, SESSION, dict(self.env, TMPDIR=self.path("sockets")))
        with open(self.path("dist", "SHA256SUMS"), "w") as f:
            for program, name in ((AGENT, "korvel-remote-helper-"), (SESSION, "korvel-session-")):
                shutil.copy(program, self.path("dist", name + artefact))
                f.write("{}  {}{}\n".format(sha256(program), name, artefact))
        ssh_command = sshd.ssh_command() + " -o SetEnv=TMPDIR=" + self.path("sockets")
        remote = ["--ssh", sshd.host, "--ssh-command", ssh_command, "--remote-dir", self.path("remote")]
        env = dict(self.env, KORVEL_DIST=self.path("dist"), KORVEL_AGENT=self.path("not-used"))

        status, out, err = self.korvel(*remote, "install", env=env)
        self.assertEqual(status, 0, err)
        self.assertTrue(out.decode().startswith(self.path("remote") + "/"))

        data = bytes(range(256)) * 4096
        status, _, err = self.korvel(*remote, "write", self.path("blob"), stdin=data, env=env)
        self.assertEqual((status, err), (0, ""))
        status, out, err = self.korvel(*remote, "read", self.path("blob"), env=env)
        self.assertEqual((status, out == data, err), (0, True, ""))
        status, out, _ = self.korvel(*remote, "ls", self.dir, env=env)
        self.assertIn(b"blob\n", out)
        # --session finds the korvel-session that install put beside the agent.
        status, out, err = self.korvel(*remote, "--session", "read", self.path("blob"), env=env)
        self.assertEqual((status, out == data, err), (0, True, ""))
        self.assertEqual(sessions_left(dict(env, TMPDIR=self.path("sockets"))), b"")
