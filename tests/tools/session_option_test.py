"""korvel --session: the agent in a korvel-session, through a stand-in ssh
that is killed in the middle of a git run; the client re-attaches on its own
and prints the run's output."""

import json
import os
import signal
import subprocess
import time

from korvel_harness import AGENT, StandInSshCase

SESSION = os.path.abspath(os.environ.get("KORVEL_TEST_SESSION", ""))


class SessionOption(StandInSshCase):
    def setUp(self):
        super().setUp()
        if not os.path.isfile(SESSION):
            self.fail("KORVEL_TEST_SESSION must name korvel-session")
        os.mkdir(self.path("sockets"))
        # korvel-session, keeping its pid: each relay's, the first one's first.
        self.pids = self.path("relay-pids")
        wrapper = self.path("korvel-session")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\necho $$ >> "{}"\nexec "{}" "$@"\n'.format(self.pids, SESSION))
        os.chmod(wrapper, 0o700)
        self.env = dict(self.env, TMPDIR=self.path("sockets"), KORVEL_SESSION=wrapper,
                        KORVEL_REMOTE_AGENT=os.path.abspath(AGENT))
        self.env.pop("XDG_RUNTIME_DIR", None)

    def sessions(self):
        done = subprocess.run([SESSION, "list"], env=self.env, stdout=subprocess.PIPE, check=True)
        return [json.loads(line) for line in done.stdout.splitlines()]

    def test_a_killed_ssh_is_reattached_and_the_run_answers(self):
        repo = self.repository()
        marker = self.path("running")
        client = self.start("--session", "--ssh", "box", "git", "-C", repo, "-c",
                            "alias.t=!touch '{}'; sleep 2; echo finished".format(marker), "t")
        deadline = time.monotonic() + 60
        while not os.path.exists(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(marker), "the run did not start")
        # The remote relay dies as with a dropped connection.
        with open(self.pids) as f:
            os.kill(int(f.readline()), signal.SIGKILL)
        out, err = client.communicate(timeout=60)
        self.assertEqual((client.returncode, out), (0, b"finished\n"), err)
        self.assertIn(b"re-attached", err)
        self.assertIn("attach", self.ssh_arguments()[-1])
        # The client ended its session: nothing is left.
        deadline = time.monotonic() + 60
        while self.sessions() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(self.sessions(), [])
