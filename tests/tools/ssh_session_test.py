"""korvel --ssh, through a stand-in ssh that runs the remote command here."""

import os

from korvel_harness import AGENT, StandInSshCase

class SshSession(StandInSshCase):
    def setUp(self):
        super().setUp()
        os.mkdir(self.path("remote-bin"))
        os.symlink(os.path.abspath(AGENT), self.path("remote-bin", "korvel-remote-helper"))
        self.env["PATH"] = os.pathsep.join([self.path("ssh-bin"), self.path("remote-bin"), os.environ.get("PATH", "")])

    def test_requests_run_on_the_host(self):
        target = self.make_file("f", b"remote bytes")
        status, out, err = self.korvel("--ssh", "box", "read", target)
        self.assertEqual((status, out, err), (0, b"remote bytes", ""))
        # The host, then one word for the remote shell: the launcher that
        # finds the agent.
        host, remote = self.ssh_arguments()
        self.assertEqual(host, "box")
        self.assertTrue(remote.startswith("sh -c "), remote)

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
        self.assertIn("before its hello line (exit status 127)", err)
        self.assertIn("install it with `korvel --ssh box install`", err)

    def test_a_host_that_reads_as_an_option_is_refused(self):
        status, _, err = self.korvel("--ssh=-oProxyCommand=touch " + self.path("ran"), "stat", "/")
        self.assertEqual(status, 2)
        self.assertIn("invalid ssh host", err)
        self.assertFalse(os.path.exists(self.log))
