"""korvel --ssh, through a stand-in ssh that runs the remote command here."""

import os
import stat

from korvel_harness import AGENT, KorvelCase

# Logs its arguments, skips ssh's options (and the value of -p), drops the host
# and gives the rest to sh as ssh gives it to the remote shell.
STAND_IN = """#!/bin/sh
printf '%s\\n' "$@" > "$KORVEL_SSH_LOG"
while [ $# -gt 0 ]; do
  case $1 in -p) shift 2;; -*) shift;; *) break;; esac
done
shift
exec /bin/sh -c "$*"
"""


class SshSession(KorvelCase):
    def setUp(self):
        super().setUp()
        for name in ("ssh-bin", "remote-bin", "remote-home"):
            os.mkdir(self.path(name))
        ssh = self.path("ssh-bin", "ssh")
        with open(ssh, "w") as f:
            f.write(STAND_IN)
        os.chmod(ssh, stat.S_IRWXU)
        os.symlink(os.path.abspath(AGENT), self.path("remote-bin", "korvel-remote-helper"))
        self.log = self.path("ssh.log")
        # A local agent that cannot start shows that the remote one answered.
        self.env = dict(
            self.env,
            KORVEL_AGENT=self.path("not-used"),
            KORVEL_SSH_LOG=self.log,
            HOME=self.path("remote-home"),
            PATH=os.pathsep.join([self.path("ssh-bin"), self.path("remote-bin"), os.environ.get("PATH", "")]),
        )

    def ssh_arguments(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def test_requests_run_on_the_host(self):
        target = self.make_file("f", b"remote bytes")
        status, out, err = self.korvel("--ssh", "box", "read", target)
        self.assertEqual((status, out, err), (0, b"remote bytes", ""))
        self.assertEqual(self.ssh_arguments(), ["box", "korvel-remote-helper"])

        repo = self.repository()
        status, out, err = self.korvel("--ssh", "box", "git", "-C", repo, "-c", "alias.t=!echo o; echo e >&2; exit 3", "t")
        self.assertEqual((status, out, err), (3, b"o\n", "e\n"))

    def test_relative_paths_start_at_the_remote_home(self):
        self.make_file(os.path.join("remote-home", "notes"), b"at home")
        status, out, _ = self.korvel("--ssh", "box", "read", "notes", cwd=self.path("ssh-bin"))
        self.assertEqual((status, out), (0, b"at home"))

    def test_ssh_command_and_remote_agent_options(self):
        env = dict(self.env, PATH=os.pathsep.join([self.path("ssh-bin"), os.environ.get("PATH", "")]))
        status, out, _ = self.korvel(
            "--ssh", "box", "--ssh-command", "ssh -p 2222", "--remote-agent", self.path("remote-bin", "korvel-remote-helper"),
            "stat", self.dir, env=env,
        )
        self.assertEqual(status, 0, out)
        self.assertEqual(self.ssh_arguments(), ["-p", "2222", "box", self.path("remote-bin", "korvel-remote-helper")])

        status, out, _ = self.korvel("--ssh", "box", "stat", self.dir, env=dict(env, KORVEL_SSH="ssh -p 7", KORVEL_REMOTE_AGENT=self.path("remote-bin", "korvel-remote-helper")))
        self.assertEqual(status, 0)
        self.assertEqual(self.ssh_arguments()[:3], ["-p", "7", "box"])

    def test_a_missing_remote_agent_ends_the_session(self):
        status, out, err = self.korvel("--ssh", "box", "--remote-agent", "no-such-helper", "stat", "/")
        self.assertEqual((status, out), (3, b""))
        self.assertIn("before its hello line", err)

    def test_a_host_that_reads_as_an_option_is_refused(self):
        status, _, err = self.korvel("--ssh=-oProxyCommand=touch " + self.path("ran"), "stat", "/")
        self.assertEqual(status, 2)
        self.assertIn("invalid ssh host", err)
        self.assertFalse(os.path.exists(self.log))
