"""The built agent with a syslog TCP task whose output hangs: a hundred
senders of large frames wait for the unacknowledged-bytes budget while a
thousand idle connections push the server past its built-in connection cap.
What the task holds stays within max_unacked_size plus one read, and once the
output answers every frame arrives exactly once.

The output is the console writing into a pipe that the test does not read
until it lets the output answer."""

import concurrent.futures
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

BIN = os.environ["SKERRY_BIN"]
LIMIT = 1024 * 1024
SENDERS = 100
FRAMES = 3
FRAME = 20_000
IDLE = 1_000
CAP = 1_024
# One read of a connection: a burst of 64 KiB at most, each event costing
# its frame and a fixed overhead.
ONE_READ = 64 * 1024 + 4 * 512


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout=30.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(step)
    return pred()


def frame(sender, n):
    head = f"<13>Oct 11 22:14:15 host app: s{sender:03d} f{n} "
    return (head + "x" * (FRAME - len(head) - 1) + "\n").encode()


class Reader(threading.Thread):
    """The output's peer: reads nothing until released."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe = pipe
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.messages = []

    def run(self):
        self.released.wait()
        pending = b""
        while True:
            chunk = os.read(self.pipe.fileno(), 1 << 16)
            if not chunk:
                break
            data = pending + chunk
            lines = data.split(b"\n")
            pending = lines.pop()
            got = [json.loads(line)["message"].split(" x", 1)[0] for line in lines if line.strip()]
            with self.lock:
                self.messages.extend(got)

    def got(self):
        with self.lock:
            return list(self.messages)


class HungOutputTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = SENDERS + IDLE + 256
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
        self.home = tempfile.mkdtemp(prefix="skerry-unacked-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.port, self.http = free_port(), free_port()
        path = os.path.join(self.home, "skerry.yml")
        with open(path, "w") as f:
            f.write(f"""
logging: {{level: info, to_stderr: true}}
http: {{enabled: true, host: 127.0.0.1, port: {self.http}}}
tasks:
  - task_id: held
    input:
      type: syslog
      format: RFC3164
      protocol.tcp: {{host: "127.0.0.1:{self.port}", max_unacked_size: 1MiB}}
    output: {{console: {{}}}}
""")
        os.chmod(path, 0o600)
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")
        self.err = open(os.path.join(self.home, "agent.err"), "w+")
        self.addCleanup(self.err.close)
        self.agent = subprocess.Popen([BIN, "-e", "--path.home", self.home], stdout=subprocess.PIPE,
                                      stderr=self.err, stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(self.stop_agent)
        self.reader = Reader(self.agent.stdout)
        self.reader.start()
        self.assertTrue(wait_until(lambda: "start task completed" in self.agent_log()), self.agent_log())
        self.assertTrue(wait_until(self.can_connect), self.agent_log())
        self.socks = []
        self.addCleanup(lambda: [s.close() for s in self.socks])

    def stop_agent(self):
        self.reader.released.set()
        for s in self.socks:
            s.close()
        self.socks = []
        if self.agent.poll() is None:
            self.agent.send_signal(signal.SIGTERM)
            try:
                self.agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        self.reader.join(timeout=10)
        self.agent.stdout.close()

    def agent_log(self):
        self.err.seek(0)
        return self.err.read()

    def can_connect(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def metrics(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http}/stats", timeout=10) as r:
            return json.load(r)["marram"]["input"]["syslog"]["held"]

    def settled(self, quiet=1.5, timeout=30.0):
        """The task's figures once they have not changed for quiet seconds."""
        last, since = None, time.monotonic()
        deadline = since + timeout
        while time.monotonic() < deadline:
            m = self.metrics()
            if m != last:
                last, since = m, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
            time.sleep(0.1)
        return last

    def test_waiting_senders_keep_their_frames_and_the_budget_holds(self):
        def send(i):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"".join(frame(i, n) for n in range(FRAMES)))
            return s

        with concurrent.futures.ThreadPoolExecutor(SENDERS) as pool:
            self.socks += list(pool.map(send, range(SENDERS)))
        held = self.settled()["unacked_bytes"]
        self.assertGreaterEqual(held, LIMIT - ONE_READ, "the output did not hang")
        peaks = [held]

        for _ in range(IDLE):
            self.socks.append(socket.create_connection(("127.0.0.1", self.port)))
        at_cap = self.settled()
        peaks.append(at_cap["unacked_bytes"])

        # Every waiting connection finds room at once as the output answers.
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peaks.append(self.metrics()["unacked_bytes"])
                time.sleep(0.01)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        self.reader.released.set()
        want = sorted(f"s{i:03d} f{n}" for i in range(SENDERS) for n in range(FRAMES))
        wait_until(lambda: len(self.reader.got()) >= len(want), timeout=30)
        # Duplicates would come late; give them a moment.
        time.sleep(0.3)
        sampling.set()
        sampler.join()
        got = sorted(self.reader.got())
        missing = sorted(set(want) - set(got))
        self.assertEqual(missing, [], "held at most %d\n%s" % (max(peaks), self.agent_log()[-1500:]))
        self.assertEqual(got, want)
        self.assertLessEqual(max(peaks), LIMIT + ONE_READ, peaks)
        # The cap was reached: idle connections were closed or refused.
        turned_away = at_cap["connections_evicted"] + at_cap.get("connections_refused", 0)
        self.assertGreaterEqual(turned_away, SENDERS + IDLE - CAP, at_cap)
        self.assertTrue(wait_until(lambda: self.metrics()["unacked_bytes"] == 0, timeout=10), self.metrics())

if __name__ == "__main__":
    unittest.main(verbosity=2)
