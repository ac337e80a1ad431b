"""An sshd of our own on 127.0.0.1, for the client's tests and benchmark.

It runs as a child in the foreground (-D) with its own configuration, host
key and authorized key in a scratch directory, on a port probed free, and
only key logins of the current user are accepted. Nothing of the system's
ssh set-up is read or changed, except that the privilege-separation directory
sshd insists on when run as root is created when missing."""

import os
import shutil
import socket
import subprocess
import time

SSHD = "/usr/sbin/sshd"


def unavailable():
    """Why no private sshd can run here, or None."""
    for program in (SSHD, shutil.which("ssh"), shutil.which("ssh-keygen")):
        if not program or not os.access(program, os.X_OK):
            return "openssh-server and openssh-client are not installed"
    return None


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class PrivateSshd:
    host = "127.0.0.1"

    def __init__(self, directory, subsystem="internal-sftp", extra_config=""):
        """subsystem is the sftp server's command line; extra_config holds
        more sshd_config lines."""
        self.dir = directory
        self.subsystem = subsystem
        self.extra_config = extra_config
        self.process = None
        self.key = os.path.join(directory, "client_key")
        self.log = os.path.join(directory, "sshd.log")

    def ssh_words(self):
        return [
            "ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.key,
            "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
        ]

    def ssh_command(self):
        return " ".join(self.ssh_words())

    def start(self, attempts=3):
        host_key = os.path.join(self.dir, "host_key")
        for key in (host_key, self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        shutil.copy(self.key + ".pub", os.path.join(self.dir, "authorized_keys"))
        if os.geteuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for _ in range(attempts):
            self.port = free_port()
            config = os.path.join(self.dir, "sshd_config")
            with open(config, "w") as f:
                f.write(
                    "Port {port}\nListenAddress 127.0.0.1\nHostKey {host_key}\n"
                    "AuthorizedKeysFile {dir}/authorized_keys\nPidFile none\nStrictModes no\n"
                    "PasswordAuthentication no\nKbdInteractiveAuthentication no\nUsePAM no\n"
                    "PermitRootLogin prohibit-password\nUseDNS no\nLogLevel ERROR\n"
                    "Subsystem sftp {subsystem}\n".format(
                        port=self.port, host_key=host_key, dir=self.dir, subsystem=self.subsystem)
                    + self.extra_config
                )
            with open(self.log, "ab") as log:
                self.process = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stdin=subprocess.DEVNULL,
                                                stdout=log, stderr=log)
            if self.wait_until_ready():
                return
            self.stop()  # the port was taken in between: another one
        raise RuntimeError("sshd did not start; see " + self.log)

    def wait_until_ready(self, bound=30):
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline and self.process.poll() is None:
            done = subprocess.run(self.ssh_words() + [self.host, "true"], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode == 0:
                return True
            time.sleep(0.2)
        return False

    def stop(self):
        if self.process is not None:
            if self.process.poll() is None:
                self.process.terminate()
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    self.process.kill()
                    self.process.wait()
            self.process = None
