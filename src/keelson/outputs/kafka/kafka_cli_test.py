"""The Kafka output as a user runs it: a log task shipping its lines to a
mock cluster of 3 brokers (topic t, 4 partitions), read back with kcat and
with python3-kafka, an independent client, for each batch compression."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
MOCK = os.environ["SKERRY_KAFKA_MOCK"]
LINES = 1000


class Mock:
    def __init__(self):
        self.p = subprocess.Popen([MOCK], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.bootstrap = self.p.stdout.readline().strip()

    def close(self):
        self.p.stdin.close()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


class KafkaOutputTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-kafka-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.logs = os.path.join(self.home, "logs")
        os.mkdir(self.logs)
        self.mock = Mock()
        self.addCleanup(self.mock.close)
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")

    def lines(self, n):
        # Bytes a codec would escape: quotes, a backslash, a tab, UTF-8.
        return ['line %04d "q" \\ \t é' % i for i in range(n)]

    def run_agent(self, lines, compression, until):
        with open(os.path.join(self.logs, "app.log"), "w", encoding="utf-8") as f:
            f.write("".join(l + "\n" for l in lines))
        with open(os.path.join(self.home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(
                "logging: {level: info, to_stderr: true}\n"
                "tasks:\n"
                "  - task_id: k1\n"
                "    input:\n"
                "      type: log\n"
                "      paths: ['%s/.*\\.log']\n"
                "      scan_frequency: 1s\n"
                "    output:\n"
                "      kafka:\n"
                "        hosts: ['%s']\n"
                "        topic: t\n"
                "        security_protocol: PLAINTEXT\n"
                "        compression: %s\n"
                "        message_key: hostname\n"
                "        headers: [{key: origin, value: skerry-test}]\n"
                "        bulk_flush_frequency: 10ms\n" % (self.logs, self.mock.bootstrap, compression))
        start = time.time()
        p = subprocess.Popen([BIN, "-e", "--path.home", self.home], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=self.env)
        try:
            ok = until()
        finally:
            p.send_signal(signal.SIGTERM)
            try:
                _, err = p.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                _, err = p.communicate()
        self.assertTrue(ok, err.decode(errors="replace")[-4000:])
        self.assertEqual(p.returncode, 0, err.decode(errors="replace")[-4000:])
        return start

    def kcat(self):
        r = subprocess.run(["kcat", "-C", "-J", "-b", self.mock.bootstrap, "-t", "t", "-e", "-q"],
                           capture_output=True, text=True, timeout=60)
        return [json.loads(l) for l in r.stdout.splitlines() if l.strip()]

    def python_kafka(self, n):
        script = r"""
import json, sys
from kafka import KafkaConsumer
c = KafkaConsumer("t", bootstrap_servers=sys.argv[1], auto_offset_reset="earliest",
                  consumer_timeout_ms=5000, api_version=(2, 5, 0))
out = []
for m in c:
    out.append({"p": m.partition, "key": m.key.decode() if m.key is not None else None,
                "value": m.value.decode(), "ts": m.timestamp,
                "headers": [[k, v.decode()] for k, v in m.headers]})
    if len(out) >= int(sys.argv[2]):
        break
print(json.dumps(out))
"""
        r = subprocess.run(["/usr/bin/python3", "-c", script, self.mock.bootstrap, str(n)],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        return json.loads(r.stdout)

    def deliver(self, n, compression):
        lines = self.lines(n)
        got = []

        def until():
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline:
                got[:] = self.kcat()
                if len(got) >= n:
                    return True
                time.sleep(0.5)
            return False

        start = self.run_agent(lines, compression, until)
        return lines, got, start

    def test_thousand_lines_read_back_by_two_clients(self):
        lines, got, start = self.deliver(LINES, "gzip")
        self.assertEqual(len(got), LINES)
        self.assertEqual(sorted(m["payload"] for m in got), sorted(lines))
        host = socket.gethostname()
        self.assertTrue(all(m["key"] == host for m in got))
        # One key: one partition, in file order.
        self.assertEqual(len({m["partition"] for m in got}), 1)
        self.assertEqual([m["payload"] for m in got], lines)
        for m in got[:5]:
            self.assertEqual(m["headers"], ["origin", "skerry-test"])
            self.assertGreaterEqual(m["ts"], int(start * 1000) - 1000)
            self.assertLessEqual(m["ts"], int(time.time() * 1000))
        seen = self.python_kafka(LINES)
        self.assertEqual([m["value"] for m in seen], lines)
        self.assertTrue(all(m["key"] == host for m in seen))
        self.assertEqual(seen[0]["headers"], [["origin", "skerry-test"]])
        self.assertEqual(seen[0]["ts"], got[0]["ts"])

    def test_batch_codecs_decode(self):
        # An unquoted off is YAML's false: it means none too.
        for compression in ("snappy", "lz4", "none", "off"):
            with self.subTest(compression=compression):
                if compression != "snappy":
                    self.mock.close()
                    self.mock = Mock()
                    self.addCleanup(self.mock.close)
                    shutil.rmtree(os.path.join(self.home, "data"), True)
                lines, got, _ = self.deliver(20, compression)
                self.assertEqual([m["payload"] for m in got], lines)
                self.assertEqual([m["value"] for m in self.python_kafka(20)], lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
