"""The built agent with syslog tasks bounded by max_unacked_size.

HungOutputTest: the output hangs while a hundred senders wait for the budget
(RFC 3164 frames with a thousand idle connections pushing the server past
its built-in connection cap; RFC 5424 frames full of structured data; RFC
3164 frames whose messages the json section decodes). What the task holds
stays within max_unacked_size plus one read, and once the output answers
every frame arrives exactly once.

PaceTest: a small budget keeps the output busy: over TCP a 1 MiB budget
delivers at least half the rate of the default one, in front of the memory
queue and of the spool, and UDP datagrams at a steady pace get through a
64 KiB budget.

FairnessTest: a frame three times the budget arrives beside busy senders.

The output is the console writing into a pipe that the test reads (in the
hung cases only once it lets the output answer)."""

import concurrent.futures
import fcntl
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
IDLE = 1_000
CAP = 1_024
# Complete frames one read of a connection brings at most: a read fills at
# most the connection's buffer, which holds two frames of 49 KB or 50 KB.
FRAMES_PER_READ = 3


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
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


class Reader(threading.Thread):
    """The output's peer: reads nothing until released, then counts the
    lines, keeps key(line) of each when given and notes when a line holding
    marker arrives."""

    def __init__(self, pipe, key=None, marker=None):
        super().__init__(daemon=True)
        self.pipe, self.key, self.marker = pipe, key, marker
        self.released = threading.Event()
        self.lock = threading.Lock()
        self.messages = []
        self.lines = 0
        self.marked = None  # (time, line length)

    def run(self):
        self.released.wait()
        pending = b""
        while True:
            chunk = os.read(self.pipe.fileno(), 1 << 20)
            if not chunk:
                break
            lines = (pending + chunk).split(b"\n")
            pending = lines.pop()
            got = [self.key(line) for line in lines if line.strip()] if self.key else []
            marked = None
            if self.marker:
                marked = next((len(line) for line in lines if self.marker in line), None)
            with self.lock:
                self.lines += len(lines)
                self.messages.extend(got)
                if marked is not None and self.marked is None:
                    self.marked = (time.monotonic(), marked)

    def got(self):
        with self.lock:
            return list(self.messages)

    def count(self):
        with self.lock:
            return self.lines


class Agent:
    """The agent running tasks (YAML under "tasks:"), its console output read
    by a Reader."""

    def __init__(self, test, tasks, key=None, marker=None, released=False):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = SENDERS + IDLE + 256
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
        self.home = tempfile.mkdtemp(prefix="skerry-unacked-")
        test.addCleanup(shutil.rmtree, self.home, True)
        self.http = free_port()
        path = os.path.join(self.home, "skerry.yml")
        with open(path, "w") as f:
            f.write(f"""
logging: {{level: info, to_stderr: true}}
http: {{enabled: true, host: 127.0.0.1, port: {self.http}}}
tasks:
{tasks}
""")
        os.chmod(path, 0o600)
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")
        self.err = open(os.path.join(self.home, "agent.err"), "w+")
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen([BIN, "-e", "--path.home", self.home], stdout=subprocess.PIPE,
                                     stderr=self.err, stdin=subprocess.DEVNULL, env=env)
        self.socks = []
        test.addCleanup(self.stop)
        self.reader = Reader(self.proc.stdout, key, marker)
        if released:
            self.reader.released.set()
        else:
            # The smallest pipe: not even one event fits before the output
            # hangs.
            fcntl.fcntl(self.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, 4096)
        self.reader.start()
        test.assertTrue(wait_until(lambda: "start task completed" in self.log()), self.log())

    def stop(self):
        self.reader.released.set()
        for s in self.socks:
            s.close()
        self.socks = []
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=10)
        self.proc.stdout.close()

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def metrics(self, task):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.http}/stats", timeout=10) as r:
            return json.load(r)["marram"]["input"]["syslog"][task]

    def settled(self, task, quiet=1.5, timeout=30.0):
        """The task's figures once they have not changed for quiet seconds."""
        last, since = None, time.monotonic()
        deadline = since + timeout
        while time.monotonic() < deadline:
            m = self.metrics(task)
            if m != last:
                last, since = m, time.monotonic()
            elif time.monotonic() - since >= quiet:
                break
            time.sleep(0.1)
        return last

    def sampled(self, task):
        """Starts sampling the task's unacked_bytes every 10 ms; the
        returned function stops and gives the samples."""
        peaks, done = [], threading.Event()

        def sample():
            while not done.is_set():
                try:
                    peaks.append(self.metrics(task)["unacked_bytes"])
                except OSError:
                    pass  # a request the busy endpoint dropped
                time.sleep(0.01)

        t = threading.Thread(target=sample, daemon=True)
        t.start()

        def stop():
            done.set()
            t.join()
            return peaks

        return stop


def tcp_task(task, port, more="", section="", console=""):
    return f"""  - task_id: {task}
    input:
      type: syslog
      protocol.tcp: {{host: "127.0.0.1:{port}"{more}}}
{section}    output: {{console: {{{console}}}}}
"""


def connect(port):
    return wait_until(lambda: _dial(port), timeout=10)


def _dial(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=30)
    except OSError:
        return None


def _sendall(s, data):
    try:
        s.sendall(data)
    except OSError:
        pass


def rfc3164(sender, n, size):
    head = f"<13>Oct 11 22:14:15 host app: s{sender:03d} f{n} "
    return (head + "x" * (size - len(head) - 1) + "\n").encode()


def rfc5424_data(sender, n, size=49_000):
    """An RFC 5424 frame whose structured data is one element of short
    parameters, as many as fill size."""
    head = "<13>1 2024-01-01T00:00:00Z host app - - [x@1"
    tail = f"] s{sender:03d} f{n} x\n"
    params, length = [], len(head) + len(tail)
    while length < size - 12:
        params.append(f' p{len(params)}="v"')
        length += len(params[-1])
    return (head + "".join(params) + tail).encode()


def rfc3164_json(sender, n, size=50_000):
    """An RFC 3164 frame whose message is a JSON object of about size bytes."""
    head = "<13>Oct 11 22:14:15 host app: "
    fields = [f'"id":"s{sender:03d} f{n}"']
    length = len(head) + len(fields[0]) + 3
    while length < size - 40:
        fields.append(f'"k{len(fields)}":"value-{len(fields):08d}"')
        length += len(fields[-1]) + 1
    return (head + "{" + ",".join(fields) + "}\n").encode()


class HungOutputTest(unittest.TestCase):
    def test_waiting_senders_keep_their_frames_and_the_budget_holds(self):
        port = free_port()
        agent = Agent(self, tcp_task("held", port, ", max_unacked_size: 1MiB", "      format: RFC3164\n"),
                      key=lambda line: json.loads(line)["message"].split(" x", 1)[0])
        frames = 3
        # One read: a burst of 64 KiB at most, each event costing its frame
        # and what its maps take.
        one_read = 64 * 1024 + 4 * 1024

        def send(i):
            s = connect(port)
            s.sendall(b"".join(rfc3164(i, n, 20_000) for n in range(frames)))
            return s

        with concurrent.futures.ThreadPoolExecutor(SENDERS) as pool:
            agent.socks += list(pool.map(send, range(SENDERS)))
        held = agent.settled("held")["unacked_bytes"]
        self.assertGreaterEqual(held, LIMIT - one_read, "the output did not hang")
        peaks = [held]

        for _ in range(IDLE):
            agent.socks.append(socket.create_connection(("127.0.0.1", port)))
        at_cap = agent.settled("held")
        peaks.append(at_cap["unacked_bytes"])

        # Every waiting connection finds room at once as the output answers.
        stop = agent.sampled("held")
        agent.reader.released.set()
        want = sorted(f"s{i:03d} f{n}" for i in range(SENDERS) for n in range(frames))
        wait_until(lambda: len(agent.reader.got()) >= len(want), timeout=30)
        # Duplicates would come late; give them a moment.
        time.sleep(0.3)
        peaks += stop()
        got = sorted(agent.reader.got())
        missing = sorted(set(want) - set(got))
        self.assertEqual(missing, [], "held at most %d\n%s" % (max(peaks), agent.log()[-1500:]))
        self.assertEqual(got, want)
        self.assertLessEqual(max(peaks), LIMIT + one_read, peaks)
        # The cap was reached: idle connections were closed or refused.
        turned_away = at_cap["connections_evicted"] + at_cap.get("connections_refused", 0)
        self.assertGreaterEqual(turned_away, SENDERS + IDLE - CAP, at_cap)
        self.assertTrue(wait_until(lambda: agent.metrics("held")["unacked_bytes"] == 0, timeout=10),
                        agent.metrics("held"))

    def test_what_parsing_makes_of_a_frame_is_held_as_reserved(self):
        """Frames that become far more than their bytes: structured data and
        decoded JSON. The task's charge for one frame is the unit a read is
        counted in; however many senders find room at once, what is held
        stays within the budget and one read of them."""
        frames = 5
        cases = [
            ("RFC 5424 structured data", "      format: RFC5424\n", rfc5424_data,
             lambda line: json.loads(line)["message"].split(" x", 1)[0]),
            ("RFC 3164 with json", "      format: RFC3164\n      json: {parse_type: json}\n", rfc3164_json,
             lambda line: json.loads(line)["id"]),
        ]
        for name, section, make, key in cases:
            with self.subTest(name):
                port = free_port()
                agent = Agent(self, tcp_task("held", port, ", max_unacked_size: 1MiB", section), key=key)
                probe = connect(port)
                agent.socks.append(probe)
                probe.sendall(make(999, 0))
                unit = agent.settled("held", quiet=0.5)["unacked_bytes"]
                self.assertGreater(unit, 0, agent.log()[-1500:])
                one_read = FRAMES_PER_READ * unit

                # More than the sockets' buffers take while the output
                # hangs: each sender writes on its own thread.
                stop = agent.sampled("held")
                for i in range(SENDERS):
                    s = connect(port)
                    s.settimeout(None)
                    agent.socks.append(s)
                    threading.Thread(target=_sendall, args=(s, b"".join(make(i, n) for n in range(frames))),
                                     daemon=True).start()
                held = agent.settled("held")["unacked_bytes"]
                self.assertGreaterEqual(held, LIMIT - one_read, "the output did not hang")
                agent.reader.released.set()
                want = sorted([f"s{i:03d} f{n}" for i in range(SENDERS) for n in range(frames)] + ["s999 f0"])
                wait_until(lambda: len(agent.reader.got()) >= len(want), timeout=90)
                time.sleep(0.3)
                peaks = stop()
                got = sorted(agent.reader.got())
                self.assertEqual(sorted(set(want) - set(got)), [],
                                 "held at most %d\n%s" % (max(peaks), agent.log()[-1500:]))
                self.assertEqual(got, want)
                print("%s: one frame charged %d, held at most %d" % (name, unit, max(peaks)))
                self.assertLessEqual(max(peaks), LIMIT + one_read,
                                     "one frame is charged %d; held at most %d" % (unit, max(peaks)))
                self.assertTrue(wait_until(lambda: agent.metrics("held")["unacked_bytes"] == 0, timeout=10))
                agent.stop()


class PaceTest(unittest.TestCase):
    def test_a_small_budget_keeps_the_output_busy(self):
        """One connection's frames of 100 bytes, first to a task with the
        default budget, then to one with a 1 MiB budget, which holds fewer
        events than the queue waits for before it hands a batch out (the
        memory queue's flush.min_events, the spool's write.flush.events and
        write.buffer_size)."""
        for queue, frames in (("mem", 100_000), ("spool", 20_000)):
            with self.subTest(queue=queue):
                self.pace(queue, frames)

    def pace(self, queue, frames):
        ports = {"wide": free_port(), "narrow": free_port()}
        home = tempfile.mkdtemp(prefix="skerry-pace-")
        self.addCleanup(shutil.rmtree, home, True)

        def console(task):
            if queue == "mem":
                return ""
            return "queue.spool: {file: {path: '%s', size: 64MiB}}" % os.path.join(home, task + ".spool")

        agent = Agent(self, tcp_task("wide", ports["wide"], console=console("wide")) +
                      tcp_task("narrow", ports["narrow"], ", max_unacked_size: 1MiB", console=console("narrow")),
                      released=True)
        payload = b"".join(rfc3164(1, n, 100) for n in range(frames))
        rates = {}
        for task in ("wide", "narrow"):
            s = connect(ports[task])
            s.settimeout(None)
            agent.socks.append(s)
            base = agent.reader.count()
            began = time.monotonic()
            threading.Thread(target=lambda: _sendall(s, payload), daemon=True).start()
            arrived = wait_until(lambda: agent.reader.count() - base >= frames, timeout=60, step=0.005)
            took = time.monotonic() - began
            self.assertTrue(arrived, "%s: %d of %d frames in %.1f s" % (task, agent.reader.count() - base, frames,
                                                                         took))
            rates[task] = frames / took
        print("%s queue, frames per second: default budget %d, 1 MiB %d" % (queue, rates["wide"], rates["narrow"]))
        self.assertGreaterEqual(rates["narrow"], rates["wide"] / 2, "frames per second: %s" % rates)

    def test_udp_datagrams_at_a_steady_pace_pass_a_small_budget(self):
        sent = 10_000
        port = free_port(socket.SOCK_DGRAM)
        agent = Agent(self, f"""  - task_id: udp
    input:
      type: syslog
      format: RFC3164
      protocol.udp: {{host: "127.0.0.1:{port}", max_unacked_size: 64KiB}}
    output: {{console: {{}}}}
""", released=True)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        # 5 000 a second, in steps of 50 every 10 ms.
        began = time.monotonic()
        for n in range(sent):
            s.sendto(rfc3164(2, n, 100)[:-1], ("127.0.0.1", port))
            if n % 50 == 49:
                time.sleep(max(0.0, began + (n + 1) / 5000 - time.monotonic()))
        wait_until(lambda: agent.reader.count() >= sent, timeout=10)
        m = agent.metrics("udp")
        print("%d of %d datagrams delivered" % (agent.reader.count(), sent))
        self.assertGreaterEqual(agent.reader.count(), sent * 9 // 10, m)


class FairnessTest(unittest.TestCase):
    def test_a_frame_larger_than_the_budget_arrives_beside_busy_senders(self):
        port = free_port()
        marker = b"BIG-FRAME-MARK"
        agent = Agent(self, tcp_task("fair", port, ", max_unacked_size: 1MiB", "      format: RFC3164\n"),
                      marker=marker, released=True)
        chunk = b"".join(rfc3164(3, n, 200) for n in range(5_000))
        busy = [connect(port) for _ in range(10)]
        agent.socks += busy

        def flood(s):
            try:
                while True:
                    s.sendall(chunk)
            except OSError:
                pass

        floods = [threading.Thread(target=flood, args=(s,), daemon=True) for s in busy]
        for t in floods:
            t.start()
        self.assertTrue(wait_until(lambda: agent.reader.count() > 20_000, timeout=30), agent.log()[-1500:])
        big = b"<13>Oct 11 22:14:15 host app: " + marker + b" " + b"x" * (3 * LIMIT) + b"\n"
        s = connect(port)
        agent.socks.append(s)
        began = time.monotonic()
        s.sendall(big)
        arrived = wait_until(lambda: agent.reader.marked, timeout=15, step=0.01)
        self.assertTrue(arrived, "not in the output after 15 s; %d lines meanwhile" % agent.reader.count())
        self.assertGreater(arrived[1], 3 * LIMIT)
        print("the large frame arrived after %.2f s" % (arrived[0] - began))
        for b in busy:
            b.shutdown(socket.SHUT_RDWR)


if __name__ == "__main__":
    unittest.main(verbosity=2)
