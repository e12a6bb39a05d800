"""The built agent against hostile or careless peers and files: senders that never finish a line or hold
connections idle, an oversized frame, slow clients of the stats endpoint, a named pipe among the watched files
and a configuration file past its bound."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request

BIN = os.environ["SKERRY_BIN"]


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


class Agent(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-peers-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.out = os.path.join(self.home, "out")
        os.makedirs(self.out)
        self.env = dict(os.environ, SKERRY_INSTALL_DIR=os.path.join(self.home, "install"))
        self.env.pop("INVOCATION_ID", None)
        self.http = free_port()

    def start(self, tasks):
        config = os.path.join(self.home, "skerry.yml")
        with open(config, "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    f"http: {{enabled: true, host: 127.0.0.1, port: {self.http}}}\n"
                    "tasks:\n" + tasks)
        os.chmod(config, 0o600)
        err = open(os.path.join(self.home, "agent.err"), "wb")
        self.addCleanup(err.close)
        p = subprocess.Popen([BIN, "-path.home", self.home, "-c", config], stdout=subprocess.DEVNULL, stderr=err,
                             stdin=subprocess.DEVNULL, env=self.env)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        self.assertTrue(wait_until(self.stats_up, 60), self.log()[-3000:])
        self.agent = p
        return p

    def syslog_task(self, port, extra=""):
        return (f"  - task_id: stcp\n"
                f"    input: {{type: syslog, format: RFC3164, protocol.tcp: {{host: '127.0.0.1:{port}'{extra}}}}}\n"
                f"    output: {{file: {{path: '{self.out}', filename: stcp}}}}\n")

    def stats_up(self):
        try:
            return self.get("/stats", 2) is not None
        except OSError:
            return False

    def get(self, path, timeout=5):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http}{path}", timeout=timeout) as r:
            return json.load(r)

    def counters(self):
        return self.get("/stats").get("marram", {}).get("input", {}).get("syslog", {}).get("stcp", {})

    def log(self):
        with open(os.path.join(self.home, "agent.err"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def lines(self, prefix):
        return [l for l in self.log().splitlines() if prefix in l]

    def written(self):
        n = 0
        for name in os.listdir(self.out):
            with open(os.path.join(self.out, name), "rb") as f:
                n += f.read().count(b"\n")
        return n

    def rss_mib(self):
        with open(f"/proc/{self.agent.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) // 1024
        return 0

    def stop(self, p, within=20):
        p.send_signal(signal.SIGTERM)
        t0 = time.monotonic()
        self.assertEqual(p.wait(timeout=within), 0, self.log()[-3000:])
        return time.monotonic() - t0

    def listening(self, port):
        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        self.assertTrue(wait_until(up), self.log()[-3000:])


class TCPPeersTest(Agent):
    def test_lines_that_never_end_take_only_the_budget_and_give_it_back(self):
        port = free_port()
        p = self.start(self.syslog_task(port, ", max_message_size: 4 MiB, max_pending_size: 16 MiB"))
        self.listening(port)
        base = self.rss_mib()
        conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(30)]
        piece = b"x" * (256 * 1024)
        peak = base
        for _ in range(12):  # 3 MiB each, 90 MiB in all
            for c in conns:
                try:
                    c.settimeout(5)
                    c.sendall(piece)
                except OSError:
                    pass  # closed by the agent
            peak = max(peak, self.rss_mib())
        counters = wait_until(lambda: (lambda c: c if c.get("pending_budget_spent", 0) > 0 else None)(self.counters()))
        self.assertTrue(counters, self.counters())
        self.assertLessEqual(counters["pending_bytes"], 16 << 20)
        self.assertLess(peak - base, 16 + 32, (base, peak))
        budget = self.lines("frames pending on all connections reached max_pending_size (16777216 bytes)")
        self.assertTrue(budget)
        self.assertIn("WARN", budget[0])
        self.assertIn("Closed the connection from 127.0.0.1:", budget[0])
        self.assertLessEqual(len(budget), 10)
        for c in conns:
            c.close()
        self.assertTrue(wait_until(lambda: self.counters().get("pending_bytes") == 0), self.counters())
        # What the lines took went back to the system (30 connections held up to 120 MiB before); the rest is
        # what ended threads leave to the C library.
        self.assertTrue(wait_until(lambda: self.rss_mib() - base < 32, 10), (base, self.rss_mib()))
        self.stop(p)

    def test_an_oversized_frame_is_warned_about_and_counted(self):
        port = free_port()
        p = self.start(self.syslog_task(port, ", max_message_size: 64 KiB"))
        self.listening(port)
        big = socket.create_connection(("127.0.0.1", port))
        peer = "127.0.0.1:%d" % big.getsockname()[1]
        try:
            big.sendall(b"y" * (100 * 1024) + b"\n")
        except OSError:
            pass
        self.assertTrue(wait_until(lambda: self.counters().get("frames_too_large") == 1), self.counters())
        warned = self.lines("Closed the connection from %s: a frame is longer than max_message_size (65536 bytes)" % peer)
        self.assertEqual(len(warned), 1, self.log()[-3000:])
        self.assertIn("WARN", warned[0])
        with socket.create_connection(("127.0.0.1", port)) as c:
            c.sendall(b"<13>Oct 11 22:14:15 host app: after\n")
        self.assertTrue(wait_until(lambda: self.written() == 1))
        big.close()
        self.stop(p)

    def test_idle_connections_at_the_cap_do_not_shut_out_a_sender(self):
        port = free_port()
        p = self.start(self.syslog_task(port))
        self.listening(port)
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(1100)]
        self.addCleanup(lambda: [c.close() for c in idle])
        with socket.create_connection(("127.0.0.1", port)) as fresh:
            fresh.sendall(b"".join(b"<13>Oct 11 22:14:15 host app: fresh %d\n" % i for i in range(50)))
            self.assertTrue(wait_until(lambda: self.written() == 50, 60), self.written())
        self.assertGreaterEqual(self.counters().get("connections_evicted", 0), 1100 + 1 - 1024)
        self.assertEqual(len(self.lines("Reached 1024 open connections: closed the connection from 127.0.0.1:")), 1)
        self.stop(p)


class StatsEndpointTest(Agent):
    def test_stats_answers_while_slow_clients_hold_connections(self):
        p = self.start(self.syslog_task(free_port()))
        slow = []
        for _ in range(40):
            s = socket.create_connection(("127.0.0.1", self.http))
            s.sendall(b"GET /stats HTTP/1.1\r\nHost: x\r\n")
            slow.append(s)
        self.addCleanup(lambda: [s.close() for s in slow])
        t0 = time.monotonic()
        for _ in range(5):
            self.assertIn("drift", self.get("/stats", timeout=3))
        self.assertLess(time.monotonic() - t0, 5)
        self.stop(p)


class FilesTest(Agent):
    def test_a_named_pipe_among_the_watched_files_is_skipped_and_stop_still_works(self):
        logs = os.path.join(self.home, "logs")
        os.makedirs(logs)
        os.mkfifo(os.path.join(self.home, "fifo"))
        os.symlink(os.path.join(self.home, "fifo"), os.path.join(logs, "p.log"))
        with open(os.path.join(logs, "a.log"), "w") as f:
            f.write("line one\n")
        p = self.start(f"  - task_id: files\n"
                       f"    input: {{type: log, paths: ['{logs}/.*\\.log'], symlinks: true, scan_frequency: 200ms}}\n"
                       f"    output: {{file: {{path: '{self.out}', filename: files}}}}\n")
        self.assertTrue(wait_until(lambda: self.written() == 1), self.log()[-3000:])
        with open(os.path.join(logs, "b.log"), "w") as f:
            f.write("line two\n")
        self.assertTrue(wait_until(lambda: self.written() == 2), self.log()[-3000:])
        warned = self.lines("File %s is a named pipe, not a regular file; it is not harvested" % os.path.join(logs, "p.log"))
        self.assertEqual(len(warned), 1, self.log()[-3000:])
        # Within the 10 s the input may wait for what it sent to be acknowledged.
        self.assertLess(self.stop(p, within=30), 20)


class ConfigFileTest(Agent):
    def test_a_configuration_file_past_the_bound_is_refused_naming_it(self):
        config = os.path.join(self.home, "big.yml")
        with open(config, "w") as f:
            f.write("tasks: []\n")
        os.truncate(config, (64 << 20) + 1)
        os.chmod(config, 0o600)
        r = subprocess.run([BIN, "-path.home", self.home, "-c", config, "test", "config"], capture_output=True,
                           text=True, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("config file '%s' is larger than 67108864 bytes (64 MiB)" % config, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
