#!/usr/bin/python3
"""skerry run against a fake central management server over HTTPS."""
import http.server, json, os, shutil, signal, ssl, subprocess, sys, tempfile, threading, time, unittest

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "keelson", "testing"))
import cpuload  # noqa: E402

BIN = os.environ["SKERRY_BIN"]


def read(path):
    with open(path) as f:
        return f.read()


class FakeManagement(http.server.ThreadingHTTPServer):
    """Records every request; answers heartbeats from a queue, then "none"."""

    def __init__(self, certfile, keyfile):
        super().__init__(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.lock = threading.Lock()
        self.requests = []
        self.replies = []
        # Called on each heartbeat; what it returns is kept beside it.
        self.probe = lambda: None
        self.probes = []

    def recorded(self):
        with self.lock:
            return list(self.requests)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        s = self.server
        with s.lock:
            s.requests.append((self.path, self.headers.get_all("Meta-Agent-Token"), self.headers, body))
            reply = {"command": "none"}
            if "heartbeat" in self.path:
                s.probes.append(s.probe())
                if s.replies:
                    reply = s.replies.pop(0)
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Management(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="agentmgr-cli-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.ca, key, crt = (os.path.join(self.home, n) for n in ("ca.pem", "srv.key", "srv.pem"))
        ca_key, csr = os.path.join(self.home, "ca.key"), os.path.join(self.home, "srv.csr")
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
            "-days", "1", "-subj", "/CN=test CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
        ext = os.path.join(self.home, "ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
            "-days", "1", "-extfile", ext)
        self.server = FakeManagement(crt, key)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.env = dict(os.environ, SKERRY_INSTALL_DIR=os.path.join(self.home, "install"))
        self.env.pop("KRO_CONTAINER_TAG", None)

    def start(self, management, logging=None, paths="/nonexistent/.*[.]log"):
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write("management: %s\n"
                    "tasks:\n  - {task_id: local, input: {type: log, paths: ['%s'], scan_frequency: 100ms},"
                    " output: {console: {}}}\n" % (json.dumps(management), paths))
            if logging is not None:
                f.write("logging: %s\n" % json.dumps(logging))
        err = open(os.path.join(self.home, "agent.err"), "w")
        self.addCleanup(err.close)
        to_stderr = [] if logging is not None else ["-e"]
        p = subprocess.Popen([BIN, "-path.home", self.home, *to_stderr, "run"], stdout=subprocess.DEVNULL, stderr=err,
                             env=self.env, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def log(self):
        with open(os.path.join(self.home, "agent.err")) as f:
            return f.read()

    def wait(self, cond, what, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return
            time.sleep(0.05)
        self.fail("no %s; log:\n%s" % (what, self.log()))

    def heartbeats(self):
        return [json.loads(b) for path, _, _, b in self.server.recorded() if "heartbeat" in path]

    def test_register_heartbeat_and_reload(self):
        logs = os.path.join(self.home, "in")
        os.makedirs(logs)
        with open(os.path.join(logs, "a.log"), "w") as f:
            f.write("first line\nsecond line\n")
        out = os.path.join(self.home, "out")
        task = {"task_id": "t1",
                "input": {"type": "log", "paths": [logs + r"/^a\.log$"], "scan_frequency": "100ms"},
                "output": {"file": {"path": out, "filename": "events"}}}
        self.server.replies.append({"Agent_Config_Version": 5, "command": "reload_config", "task_configs": [task]})
        p = self.start({"enabled": True, "kro_server_address": "https://127.0.0.1:%d" % self.server.server_port,
                        "kro_ca_paths": [self.ca], "token_list": ["a", "b"], "period": "1s"})

        self.wait(lambda: len(self.heartbeats()) >= 1, "heartbeat")
        path, tokens, headers, body = self.server.recorded()[0]
        self.assertEqual(path, "/meta_agent/v2/register")
        self.assertEqual(tokens, ["a", "b"])
        self.assertIn("Meta-Agent-Uuid", headers.keys())
        self.assertEqual(json.loads(body)["agentType"], "skerry")

        events = os.path.join(out, "events")
        self.wait(lambda: os.path.exists(events) and read(events).count("\n") >= 2, "events in the file")
        self.assertIn("second line", read(events))
        self.wait(lambda: any(h["version"] == 5 for h in self.heartbeats()), "version 5 reported")
        written = lambda: [m["bytesWritten"] for h in self.heartbeats() if h["version"] == 5
                           for m in h["taskMetrics"] or [] if m["taskID"] == "t1"]
        # The first figure is the whole counter, each later one the growth:
        # they add up to what the file holds, and a quiet second adds 0.
        size = os.path.getsize(events)
        self.wait(lambda: sum(written()) == size and written()[-1] == 0, "the file's size reported, then no growth")

        snap = os.path.join(self.home, "config", "config_snapshot.yml")
        with open(snap) as f:
            self.assertEqual(yaml.safe_load(f), {"tasks": [task]})
        self.assertEqual(os.stat(snap).st_mode & 0o777, 0o600)
        self.assertEqual(read(os.path.join(self.home, "config", ".config_version")), "5")

        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0, self.log())
        self.assertIn("Stopping agent management service", self.log())

    def test_heartbeat_cpu_figures_are_fractions_of_the_host(self):
        # Three busy processes keep the host above one core whatever else runs.
        spinners = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(3)]
        for s in spinners:
            self.addCleanup(s.wait)
            self.addCleanup(s.kill)
        # The agent kept busy reading lines that a thread appends.
        log = os.path.join(self.home, "busy.log")
        feeder = cpuload.Feeder(log)
        self.addCleanup(feeder.stop)
        p = self.start({"enabled": True, "kro_server_address": "https://127.0.0.1:%d" % self.server.server_port,
                        "kro_ca_paths": [self.ca], "token_list": ["a"], "period": "1s"}, paths=log.replace(".", "\\."))

        self.server.probe = lambda: (time.monotonic(), cpuload.cpu_seconds(p.pid))
        self.wait(lambda: len(self.heartbeats()) >= 7, "heartbeats")
        feeder.stop()
        with self.server.lock:
            probes = list(self.server.probes)
        figures = [h["sysMetric"]["cpu"] for h in self.heartbeats()[2:7]]
        for cpu in figures:
            self.assertGreater(cpu["total"], 0, figures)
            self.assertLessEqual(cpu["total"], 1, figures)
            self.assertTrue(0 < cpu["process"] <= cpu["total"], figures)
        # What three spinning cores are of the whole host, at least.
        self.assertGreaterEqual(max(c["total"] for c in figures), 2.5 / os.cpu_count(), figures)
        # The agent's share of the host over those heartbeats, as /proc has it.
        (t0, used0), (t1, used1) = probes[1], probes[6]
        share = (used1 - used0) / (t1 - t0) / os.cpu_count()
        self.assertGreater(share, 0.1 / os.cpu_count(), "the agent is not busy")
        process = sum(c["process"] for c in figures) / len(figures)
        self.assertGreater(process, share / 2, (figures, share))
        self.assertLess(process, share * 2, (figures, share))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0, self.log())

    def log_files(self):
        logs = os.path.join(self.home, "logs")
        return "".join(read(os.path.join(logs, n)) for n in sorted(os.listdir(logs))) if os.path.isdir(logs) else ""

    def test_answers_are_logged_masked(self):
        # A task with secrets in an answer that fails to decode (one bad
        # certificate), then in one that reloads.
        task = {"task_id": "t1", "input": {"type": "log", "paths": ["/nonexistent/^a\\.log$"]},
                "output": {"sorvex": {"hosts": ["http://127.0.0.1:9"], "username": "u", "password": "pw-hunter2",
                                      "api_key": "key-4711", "headers": {"X-Token": "hdr-8152"}}}}
        bad_cert = [{"task_id": "t1", "kafka_ca_pem": "not base64!", "kafka_client_pem": "", "kafka_client_key": ""}]
        secrets = ("pw-hunter2", "key-4711", "hdr-8152")
        for level in ("info", "debug"):
            with self.subTest(level=level):
                self.setUp()
                self.server.replies += [
                    {"agent_config_version": 2, "command": "reload_config", "task_configs": [task],
                     "kafka_certs": bad_cert},
                    {"agent_config_version": 3, "command": "reload_config", "task_configs": [task]}]
                p = self.start({"enabled": True, "kro_server_address": "https://127.0.0.1:%d" % self.server.server_port,
                                "kro_ca_paths": [self.ca], "period": "200ms"},
                               logging={"level": level, "selectors": ["*"]})
                self.wait(lambda: any(h["version"] == 3 for h in self.heartbeats()), "the reload reported")
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=30), 0, self.log())
                text = self.log_files()
                self.assertIn("Failed to handle heartbeat response body: ", text)
                self.assertIn('"password": "xxxxx"', text)
                if level == "debug":
                    self.assertIn("response body: ", text)
                    self.assertIn('"api_key": "xxxxx"', text)
                for secret in secrets:
                    self.assertNotIn(secret, text)

    def test_unreadable_ca_fails_start_up(self):
        p = self.start({"enabled": True, "kro_server_address": "https://127.0.0.1:1",
                        "kro_ca_paths": [os.path.join(self.home, "missing.pem")]})
        self.assertEqual(p.wait(timeout=30), 1)
        self.assertIn("missing.pem: no such file or directory", self.log().lower())


if __name__ == "__main__":
    unittest.main(verbosity=2)
