"""The agent's "watch": latency, set-up, an idle watch, a storm.

- latency: from a write(2) to the "change" event naming its path, p50 and
  p99, with 1 writer and with 100 (each writing its own file at random
  moments), measured on the host's side of the agent's pipe;
- setup: a watch of a tree of 100,000 directories, from the request to the
  first event (the watch is in place), beside `inotifywait -r -m` on the same
  tree in the same run (until it prints "Watches established."), the two
  alternating, with each one's resident memory once it watches;
- idle: the agent's CPU time and its threads' context switches over 60 s of
  a watch with nothing changing;
- storm: 1,000,000 files created by a shell loop in the watched directory:
  whether every path is reported or an overflow event is, and the agent's
  peak resident memory.

    python3 bench/watch.py [latency] [setup] [idle] [storm]

With no argument every part runs. Linux only: it reads /proc.
"""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT = os.environ.get("KORVEL_AGENT", os.path.join(TOP, "build", "bin", "korvel-remote-helper"))


def status_kib(pid, key):
    with open("/proc/{}/status".format(pid)) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/{}/stat".format(pid)) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def context_switches(pid):
    """Every switch of every thread of pid: each is a wake-up or a preemption."""
    total = 0
    for task in os.listdir("/proc/{}/task".format(pid)):
        with open("/proc/{}/task/{}/status".format(pid, task)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


def load():
    return os.getloadavg()[0]


class Watch:
    """The agent with one watch running; events are read on a thread of their
    own and timestamped as they arrive."""

    def __init__(self, path, recursive=True, on_event=None):
        self.process = subprocess.Popen([AGENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        self.out = self.process.stdout
        json.loads(self.out.readline())  # hello
        self.on_event = on_event
        self.started = time.monotonic()
        self.send({"kind": "request", "id": 1, "operation": "fs", "method": "watch", "path": path,
                   "recursive": recursive})
        first = json.loads(self.out.readline())
        assert first.get("kind") == "change", first
        self.ready = time.monotonic() - self.started
        self.reply = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def send(self, message):
        self.process.stdin.write((json.dumps(message) + "\n").encode())
        self.process.stdin.flush()

    def _read(self):
        for line in self.out:
            now = time.monotonic()
            message = json.loads(line)
            if message.get("kind") != "change":
                self.reply = message
                return
            if self.on_event:
                self.on_event(now, message)

    def stop(self):
        self.send({"kind": "cancel", "id": 1})
        self.reader.join(timeout=120)
        self.process.stdin.close()
        self.process.wait(timeout=120)
        return self.reply


def latency(writers, seconds, period):
    """p50 and p99 in ms over every write of `writers` threads, each writing
    its own file once every period seconds on average (0.5 to 1.5 times it,
    at random)."""
    root = tempfile.mkdtemp(prefix="korvel-watch-bench-")
    lock = threading.Lock()
    pending = {}  # path -> when its first write not yet reported was made
    samples = []

    def on_event(now, message):
        with lock:
            for path in message["changes"]:
                start = pending.pop(path, None)
                if start is not None:
                    samples.append((now - start) * 1000.0)

    paths = ["w{}".format(i) for i in range(writers)]
    fds = [os.open(os.path.join(root, p), os.O_CREAT | os.O_WRONLY, 0o600) for p in paths]
    watch = Watch(root, on_event=on_event)
    stop = time.monotonic() + seconds

    def writer(index):
        rng = random.Random(index)
        time.sleep(rng.uniform(0, period))
        while time.monotonic() < stop:
            with lock:
                pending.setdefault(paths[index], time.monotonic())
            os.write(fds[index], b"x")
            time.sleep(rng.uniform(0.5, 1.5) * period)

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(writers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(0.5)  # the last events
    watch.stop()
    for fd in fds:
        os.close(fd)
    shutil.rmtree(root)
    samples.sort()
    return {
        "writers": writers,
        "period_ms": int(period * 1000),
        "samples": len(samples),
        "unreported": len(pending),
        "p50_ms": round(statistics.median(samples), 1),
        "p99_ms": round(samples[min(len(samples) - 1, int(len(samples) * 0.99))], 1),
        "max_ms": round(samples[-1], 1),
    }


def make_tree(root, top=100, each=999):
    """100 directories of 999 each: 100,000 directories below root."""
    for i in range(top):
        parent = os.path.join(root, "d{}".format(i))
        os.mkdir(parent)
        for j in range(each):
            os.mkdir(os.path.join(parent, "e{}".format(j)))
    return top * (each + 1)


def inotifywait_setup(root):
    """Until inotifywait says on stderr that its watches are established."""
    process = subprocess.Popen(["inotifywait", "-r", "-m", root], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    started = time.monotonic()
    for line in process.stderr:
        if b"Watches established" in line:
            break
    elapsed = time.monotonic() - started
    rss = status_kib(process.pid, "VmRSS")
    process.kill()
    process.wait()
    return elapsed, rss


def setup(rounds=3):
    if shutil.which("inotifywait") is None:
        sys.exit("inotifywait is missing: scripts/setup.sh bench installs inotify-tools")
    root = tempfile.mkdtemp(prefix="korvel-watch-tree-")
    made = time.monotonic()
    count = make_tree(root)
    made = time.monotonic() - made
    agent_times, agent_rss, agent_growth, tool_times, tool_rss = [], [], [], [], []
    for _ in range(rounds):
        process = subprocess.Popen([AGENT], stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0)
        process.stdout.readline()
        before = status_kib(process.pid, "VmRSS")
        started = time.monotonic()
        process.stdin.write((json.dumps({"kind": "request", "id": 1, "operation": "fs", "method": "watch",
                                         "path": root, "recursive": True}) + "\n").encode())
        process.stdin.flush()
        first = json.loads(process.stdout.readline())
        agent_times.append(time.monotonic() - started)
        assert first["kind"] == "change" and not first["overflow"], first
        rss = status_kib(process.pid, "VmRSS")
        agent_rss.append(rss)
        agent_growth.append(rss - before)
        process.stdin.close()
        process.stdout.read()
        process.wait()
        elapsed, rss = inotifywait_setup(root)
        tool_times.append(elapsed)
        tool_rss.append(rss)
    shutil.rmtree(root)
    return {
        "directories": count,
        "tree_made_s": round(made, 1),
        "agent_s": [round(t, 3) for t in agent_times],
        "agent_rss_kib": agent_rss,
        "agent_rss_growth_kib": agent_growth,
        "inotifywait_s": [round(t, 3) for t in tool_times],
        "inotifywait_rss_kib": tool_rss,
    }


def idle(seconds=60):
    root = tempfile.mkdtemp(prefix="korvel-watch-idle-")
    for i in range(100):
        os.makedirs(os.path.join(root, "d{}".format(i), "sub"))
    events = []
    watch = Watch(root, on_event=lambda now, m: events.append(m))
    time.sleep(1)
    pid = watch.process.pid
    cpu, switches = cpu_seconds(pid), context_switches(pid)
    time.sleep(seconds)
    cpu, switches = cpu_seconds(pid) - cpu, context_switches(pid) - switches
    watch.stop()
    shutil.rmtree(root)
    return {"seconds": seconds, "cpu_s": round(cpu, 3), "context_switches": switches, "events": len(events)}


def storm(files=1000000):
    root = tempfile.mkdtemp(prefix="korvel-watch-storm-")
    seen = set()
    counts = {"events": 0, "overflows": 0}

    def on_event(now, message):
        counts["events"] += 1
        if message["overflow"]:
            counts["overflows"] += 1
        seen.update(message["changes"])

    watch = Watch(root, on_event=on_event)
    pid = watch.process.pid
    peak = [0]
    sampling = [True]

    def sample():
        while sampling[0]:
            peak[0] = max(peak[0], status_kib(pid, "VmRSS"))
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    started = time.monotonic()
    subprocess.run(["bash", "-c", 'cd "$1" && for ((i = 0; i < $2; i++)); do : > "f$i"; done', "storm", root,
                    str(files)], check=True)
    made = time.monotonic() - started
    time.sleep(2)  # the last events
    sampling[0] = False
    sampler.join()
    hwm = status_kib(pid, "VmHWM")
    watch.stop()
    shutil.rmtree(root)
    return {
        "files": files,
        "made_s": round(made, 1),
        "creations_per_s": int(files / made),
        "events": counts["events"],
        "overflow_events": counts["overflows"],
        "paths_reported": len(seen),
        "all_reported_or_overflow": len(seen) == files or counts["overflows"] > 0,
        "agent_peak_rss_kib": max(peak[0], hwm),
    }


def main(parts):
    parts = parts or ["latency", "setup", "idle", "storm"]
    print("load average at start: {:.2f} on {} cores".format(load(), os.cpu_count()))
    for part in parts:
        if part == "latency":
            # One writer at a quiet pace and at 100 writes a second; a hundred
            # writers at 100 writes a second in all.
            for writers, period in ((1, 0.2), (1, 0.01), (100, 1.0)):
                print("latency", json.dumps(latency(writers, 20, period)), "load {:.2f}".format(load()), flush=True)
        elif part == "setup":
            print("setup", json.dumps(setup()), "load {:.2f}".format(load()), flush=True)
        elif part == "idle":
            print("idle", json.dumps(idle()), "load {:.2f}".format(load()), flush=True)
        elif part == "storm":
            print("storm", json.dumps(storm()), "load {:.2f}".format(load()), flush=True)
        else:
            sys.exit("unknown part: " + part)


if __name__ == "__main__":
    main(sys.argv[1:])
