"""korvel --session: the agent in a korvel-session, through a stand-in ssh
that is killed in the middle of a git run; the client re-attaches on its own
and prints the run's output."""

import json
import os
import signal
import subprocess
import time
import unittest

from korvel_harness import AGENT, StandInSshCase, end_sessions, running

SESSION = os.path.abspath(os.environ.get("KORVEL_TEST_SESSION", ""))


def wait_until(condition, bound=60):
    deadline = time.monotonic() + bound
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.05)
    return condition()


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
        # After the client's own cleanup, which kills it: what a failed test
        # left open goes too.
        self.addCleanup(end_sessions, SESSION, self.env)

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

    def test_a_hangup_or_termination_ends_the_session_and_its_work(self):
        # A closed terminal sends SIGHUP to the whole foreground job, ssh and
        # its relay included; kill(1) sends SIGTERM to korvel alone.
        cases = [
            (["--ssh", "box"], signal.SIGHUP, os.killpg),
            (["--ssh", "box"], signal.SIGTERM, os.kill),
            (["--agent", AGENT], signal.SIGHUP, os.kill),
            (["--agent", AGENT], signal.SIGTERM, os.killpg),
        ]
        repo = self.repository()
        for where, signum, send in cases:
            with self.subTest(where=where, signal=signum.name, to=send.__name__):
                marker = self.path("git-pid")
                if os.path.exists(marker):
                    os.unlink(marker)
                client = self.start("--session", *where, "git", "-C", repo, "-c",
                                    "alias.t=!echo $$ > '{0}.new' && mv '{0}.new' '{0}' && exec sleep 60".format(marker),
                                    "t")
                self.assertTrue(wait_until(lambda: os.path.exists(marker)), "the run did not start")
                with open(marker) as f:
                    work = int(f.read())
                (session,) = self.sessions()
                send(client.pid, signum)
                out, err = client.communicate(timeout=60)
                self.assertEqual((client.returncode, out), (128 + signum, b""), err)
                self.assertIn("stopped by " + signum.name, err.decode())
                self.assertTrue(wait_until(lambda: not self.sessions()), self.sessions())
                for pid in (work, session["agent"], session["daemon"]):
                    self.assertTrue(wait_until(lambda: not running(pid)), "process {} still runs".format(pid))

    def test_a_failed_test_leaves_no_session_running(self):
        # A test that fails while its session runs a git run, as any failed
        # assertion leaves one: its cleanups end the session, and with it the
        # daemon, the agent and git.
        repo = self.repository()
        seen = []
        self.addCleanup(lambda: [os.kill(pid, signal.SIGKILL) for pid in seen if running(pid)])

        class FailsWhileItRuns(SessionOption):
            def runTest(self):
                marker = self.path("git-pid")
                self.start("--session", "--agent", AGENT, "git", "-C", repo, "-c",
                           "alias.t=!echo $$ > '{0}.new' && mv '{0}.new' '{0}' && exec sleep 60".format(marker), "t")
                if wait_until(lambda: os.path.exists(marker)):
                    with open(marker) as f:
                        seen.append(int(f.read()))
                    seen.extend(s[key] for s in self.sessions() for key in ("agent", "daemon"))
                self.fail("on purpose, with the session still open")

        result = unittest.TestResult()
        FailsWhileItRuns().run(result)
        self.assertEqual((len(result.failures), result.errors), (1, []))
        self.assertEqual(len(seen), 3, "the run did not start")
        self.assertTrue(wait_until(lambda: not any(running(pid) for pid in seen), 30),
                        "still running: {}".format([pid for pid in seen if running(pid)]))
