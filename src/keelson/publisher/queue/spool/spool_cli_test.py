"""The spool queue in the built agent: the log input into the file output
through a spool file; the agent killed with SIGKILL at random moments and
restarted loses no line its input had acknowledged; a full disk (a 2 MiB
tmpfs mounted in a private mount namespace) and a full bounded file block
publishing until the output acknowledges."""

import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
DISK = os.environ["SKERRY_DISK_DIR"]


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


class Home:
    """An agent home whose one task reads logs/app.log into the file output
    out/out through the spool file at spool."""

    def __init__(self, test, base, spool=None, size="8MiB", queue_extra=""):
        self.dir = tempfile.mkdtemp(prefix="skerry-spool-", dir=base)
        test.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "logs"))
        self.app = os.path.join(self.dir, "logs", "app.log")
        self.out = os.path.join(self.dir, "out")
        self.spool = spool or os.path.join(self.dir, "spool.dat")
        with open(os.path.join(self.dir, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input:\n"
                    "      type: log\n"
                    "      paths: ['%s']\n"
                    "      scan_frequency: 200ms\n"
                    "      backoff: 10ms\n"
                    "      max_backoff: 50ms\n"
                    "    output:\n"
                    "      file:\n"
                    "        path: '%s'\n"
                    "        filename: out\n"
                    "        rotate_every_kb: 1048576\n"
                    # Every start begins a new file: keep one per run.
                    "        number_of_files: 1024\n"
                    "        backoff: {init: 50ms, max: 200ms}\n"
                    "        queue: {spool: {file: {path: '%s', size: %s%s}}}\n"
                    % (self.app, self.out, self.spool, size, queue_extra))

    def output_lines(self):
        lines = []
        if not os.path.isdir(self.out):
            return lines
        for name in sorted(os.listdir(self.out)):
            if not name.startswith("out"):
                continue
            with open(os.path.join(self.out, name), errors="replace") as f:
                for line in f:
                    # A line the kill cut short has the next run's first
                    # line appended to it.
                    at = line.rfind('{"@timestamp"')
                    try:
                        lines.append(json.loads(line[max(at, 0):])["@raw"])
                    except (ValueError, KeyError):
                        pass
        return lines

    def acknowledged(self):
        """The offset of app.log the registry holds: everything before it
        was acknowledged to the input."""
        try:
            with open(os.path.join(self.dir, "data", "registry", "t", "data.json")) as f:
                for s in json.load(f):
                    if s["source"] == self.app:
                        return s["offset"]
        except (OSError, ValueError):
            pass
        return 0


class Agent:
    def __init__(self, test, home, argv_prefix=()):
        self.err = open(os.path.join(home.dir, "agent-%d.err" % time.monotonic_ns()), "w+")
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen(list(argv_prefix) + [BIN, "--path.home", home.dir], stdout=subprocess.DEVNULL,
                                     stderr=self.err, stdin=subprocess.DEVNULL, env=agent_env(home.dir))

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self, test):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        test.assertEqual(code, 0, self.log()[-3000:])


class Writer:
    """Appends numbered lines to a file until stopped."""

    def __init__(self, path, pace=0.01):
        self.path, self.pace, self.n = path, pace, 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        with open(self.path, "a") as f:
            while not self.stopped.is_set():
                for _ in range(20):
                    f.write("line-%07d %s\n" % (self.n, "x" * 40))
                    self.n += 1
                f.flush()
                time.sleep(self.pace)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def lines_of(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f]


class SpoolCase(unittest.TestCase):
    def wait(self, what, pred, agent, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.05)
        self.fail("%s; agent log:\n%s" % (what, agent.log()[-4000:]))


class KillTest(SpoolCase):
    RUNS = 50

    def test_acknowledged_lines_survive_kill_9(self):
        home = Home(self, DISK, os.path.join(DISK, "spool-kill-%d.dat" % os.getpid()))
        self.addCleanup(lambda: [os.path.exists(p) and os.remove(p) for p in (home.spool, home.spool + ".lock")])
        open(home.app, "w").close()
        writer = Writer(home.app)
        rng = random.Random(64)
        acked_at_kill = []
        try:
            for _ in range(self.RUNS):
                agent = Agent(self, home)
                time.sleep(rng.uniform(0.3, 1.6))
                agent.kill()
                acked_at_kill.append(home.acknowledged())
        finally:
            writer.stop()
        self.assertGreater(max(acked_at_kill), 0, "no line was ever acknowledged")
        # A last run reads the rest and empties the spool.
        with open(home.app, "rb") as f:
            data = f.read()
        agent = Agent(self, home)
        def missing():
            return set(lines_of(home.app)) - set(home.output_lines())
        self.wait("every line in the output", lambda: not missing(), agent, timeout=240)
        agent.stop(self)
        out = set(home.output_lines())
        for offset in acked_at_kill:
            acked = data[:offset].decode().splitlines()
            missing = [l for l in acked if l not in out]
            self.assertEqual(missing[:5], [], "lines acknowledged before a kill are lost")


class FullDiskTest(SpoolCase):
    """The output cannot write until its directory appears: the spool fills,
    its flushes fail, and once the output works every line arrives."""

    def blocked_output(self, home):
        # The output's directory is a regular file for now: it cannot open.
        with open(home.out, "w") as f:
            f.write("not a directory\n")

    def release_output(self, home):
        os.remove(home.out)
        # The output, retrying, may make the directory first.
        os.makedirs(home.out, exist_ok=True)

    def check_full_then_resume(self, home, agent, lines):
        self.wait("the flush failure", lambda: "Spool flush failed with: " in agent.log(), agent)
        self.release_output(home)
        self.wait("every line in the output", lambda: set(lines) <= set(home.output_lines()), agent, timeout=120)
        agent.stop(self)

    def test_bounded_file(self):
        # The smallest file: 1 MiB holds a few thousand of these lines.
        home = Home(self, DISK, size="1MiB")
        lines = ["full-%06d %s" % (i, "z" * 200) for i in range(12000)]
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        self.blocked_output(home)
        agent = Agent(self, home)
        self.check_full_then_resume(home, agent, lines)

    def test_full_tmpfs(self):
        mnt = tempfile.mkdtemp(prefix="skerry-spool-mnt-")
        self.addCleanup(shutil.rmtree, mnt, True)
        home = Home(self, DISK, os.path.join(mnt, "spool.dat"), queue_extra=", prealloc: false")
        lines = ["disk-%06d %s" % (i, "w" * 200) for i in range(20000)]  # about 4.5 MiB
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        self.blocked_output(home)
        # The tmpfs exists only in the agent's own mount namespace.
        agent = Agent(self, home, argv_prefix=[
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=2m tmpfs "$0" && exec "$@"', mnt])
        self.check_full_then_resume(home, agent, lines)
        self.assertIn("no space left on device", agent.log().lower())

    def test_disk_space_returns_while_nothing_is_acknowledged(self):
        """A flush that failed for want of disk space is tried again by time:
        with the output still blocked (nothing acknowledged, so no pages are
        freed), the lines become durable once space is back."""
        mnt = tempfile.mkdtemp(prefix="skerry-spool-mnt-")
        self.addCleanup(shutil.rmtree, mnt, True)
        home = Home(self, DISK, os.path.join(mnt, "spool.dat"), queue_extra=", prealloc: false")
        lines = ["room-%06d %s" % (i, "v" * 200) for i in range(5000)]  # about 1 MiB
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        self.blocked_output(home)
        agent = Agent(self, home, argv_prefix=[
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=2m tmpfs "$0" && '
            'dd if=/dev/zero of="$0/filler" bs=64k count=28 2>/dev/null && exec "$@"', mnt])
        self.wait("the flush failure", lambda: "Spool flush failed with: " in agent.log(), agent)
        self.assertLess(home.acknowledged(), os.path.getsize(home.app))
        subprocess.run(["nsenter", "-t", str(agent.proc.pid), "-m", "rm", os.path.join(mnt, "filler")], check=True)
        self.wait("every line durable", lambda: home.acknowledged() == os.path.getsize(home.app), agent)
        self.assertEqual(home.output_lines(), [])
        self.release_output(home)
        self.wait("every line in the output", lambda: set(lines) <= set(home.output_lines()), agent)
        agent.stop(self)


if __name__ == "__main__":
    unittest.main()
