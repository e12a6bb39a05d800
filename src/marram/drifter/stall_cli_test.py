"""A million lines through the whole agent to an output that stalls every few
thousand events: every line arrives once and in order, memory stays bounded
while the output stalls, and a stop during a stall ends in time.

The output is the console writing into a pipe; the test is the reader at the
other end and stops reading for a while now and then, which blocks the
agent's writes just as a slow peer would."""

import datetime
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
LINES = 1_000_000
STALL_EVERY = 25_000  # lines read between two stalls
STALL_SECONDS = 0.2
RAW = re.compile(rb'"@raw":"(\d+)"')


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Reader(threading.Thread):
    """Reads the agent's events, stalling after every STALL_EVERY lines; the
    agent's RSS is sampled at the end of every stall."""

    def __init__(self, proc):
        super().__init__(daemon=True)
        self.proc = proc
        self.numbers = []
        self.rss = []
        self.hold = threading.Event()  # set: stop reading until cleared
        self.resume = threading.Event()
        self.stalling = True
        self.lock = threading.Lock()

    def count(self):
        with self.lock:
            return len(self.numbers)

    def run(self):
        out = self.proc.stdout
        pending = b""
        next_stall = STALL_EVERY
        while True:
            if self.hold.is_set():
                self.resume.wait()
            chunk = os.read(out.fileno(), 1 << 16)
            if not chunk:
                break
            data = pending + chunk
            cut = data.rfind(b"\n") + 1
            pending = data[cut:]
            found = [int(m) for m in RAW.findall(data, 0, cut)]
            with self.lock:
                self.numbers.extend(found)
                n = len(self.numbers)
            if self.stalling and n >= next_stall:
                next_stall += STALL_EVERY
                time.sleep(STALL_SECONDS)
                self.rss.append(rss_kib(self.proc.pid))


class StalledOutputTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-stall-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")
        # Freed memory held back by the address sanitizer would hide what the
        # agent itself keeps.
        self.env["ASAN_OPTIONS"] = self.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=8"
        self.log = os.path.join(self.home, "logs", "app.log")
        os.makedirs(os.path.dirname(self.log))

    def append(self, first, count):
        with open(self.log, "a") as f:
            f.write("".join("%07d\n" % i for i in range(first, first + count)))

    def start(self):
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "registry: {flush: 1s}\n"
                    "tasks:\n"
                    "  - task_id: stall\n"
                    "    input: {type: log, paths: ['%s'], scan_frequency: 1s, backoff: 10ms, max_backoff: 100ms}\n"
                    "    output: {console: {}}\n" % self.log.replace(".", "\\."))
        self.err = open(os.path.join(self.home, "agent.err"), "w+")
        self.addCleanup(self.err.close)
        p = subprocess.Popen([BIN, "--path.home", self.home], stdout=subprocess.PIPE, stderr=self.err,
                             env=self.env, stdin=subprocess.DEVNULL)
        self.addCleanup(p.stdout.close)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def agent_log(self):
        self.err.seek(0)
        return self.err.read()

    def wait_line(self, text, timeout):
        """The wall-clock instant the agent logged the first line with text, and
        the line; fails after timeout seconds without one."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.agent_log().splitlines():
                if text in line:
                    stamp = datetime.datetime.strptime(line.split("\t", 1)[0], "%Y-%m-%dT%H:%M:%S.%fZ")
                    return stamp.replace(tzinfo=datetime.timezone.utc).timestamp(), line
            time.sleep(0.02)
        self.fail("no %r in %.0f s:\n%s" % (text, timeout, self.agent_log()[-2000:]))

    def registry_offset(self):
        with open(os.path.join(self.home, "data", "registry", "stall", "data.json")) as f:
            return max((s["offset"] for s in json.load(f)), default=0)

    def wait_count(self, reader, n, stuck_after=60):
        # Fails once no line has arrived for stuck_after seconds.
        last, since = -1, time.monotonic()
        while reader.count() < n and reader.is_alive():
            if reader.count() != last:
                last, since = reader.count(), time.monotonic()
            elif time.monotonic() - since > stuck_after:
                break
            time.sleep(0.05)
        self.assertEqual(reader.count(), n, self.agent_log()[-2000:])

    def test_every_line_once_in_order_with_bounded_memory_and_a_timely_stop(self):
        self.append(0, LINES)
        p = self.start()
        reader = Reader(p)
        reader.start()
        self.wait_count(reader, LINES)
        self.assertEqual(reader.numbers, list(range(LINES)))

        # The queue holds a bounded number of events: while the output stalls
        # the reading waits, so the agent's memory does not grow with the
        # lines still to come.
        rss = reader.rss
        self.assertGreaterEqual(len(rss), LINES // STALL_EVERY - 1)
        early = max(rss[2:6])
        self.assertLess(max(rss[len(rss) // 2:]), early * 1.25 + 16 * 1024, rss)

        # A stop while the output stalls: the harvester waiting on the full
        # queue gives up at once, so the shutdown timer starts while the
        # output still stalls, and the agent ends once the events already
        # queued are written, within the drain the timer allows. That is
        # timed from the timer's own line, so that a loaded machine's slow
        # start of the stop does not count.
        reader.stalling = False
        reader.hold.set()
        self.append(LINES, 200_000)
        time.sleep(1.5)  # the agent fills the pipe and the queue and waits
        p.send_signal(signal.SIGTERM)
        started, line = self.wait_line("Shutdown input timer started.", 20)
        drain = float(re.search(r"Waiting for max (\d+)s\.", line).group(1))
        reader.resume.set()
        reader.hold.clear()
        self.assertEqual(p.wait(timeout=30), 0, self.agent_log()[-2000:])
        self.assertLess(time.time() - started, drain + 5, line)
        reader.join(timeout=10)
        numbers = reader.numbers
        self.assertGreater(len(numbers), LINES)
        self.assertEqual(numbers, list(range(len(numbers))), "a line was lost or repeated")

        # What the registry holds was written: a restart resumes after the
        # last line shipped, never past it.
        shipped_bytes = 8 * len(numbers)
        self.assertLessEqual(self.registry_offset(), shipped_bytes)


if __name__ == "__main__":
    unittest.main()
