#!/usr/bin/python3
"""skerry run with central management shipping a log file to a fake kro
log-record service, whose signature check is the cloud client's independent
checker (src/tvcsdk/testing/v1check.py)."""
import base64, hashlib, http.server, json, os, shutil, signal, ssl, subprocess, sys, tempfile, threading, time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tvcsdk", "testing"))
import v1check  # noqa: E402

BIN = os.environ["SKERRY_BIN"]


def read(path):
    with open(path) as f:
        return f.read()


class FakeManagement(http.server.ThreadingHTTPServer):
    """Answers heartbeats from a queue, then "none"."""

    def __init__(self, certfile, keyfile):
        super().__init__(("127.0.0.1", 0), ManagementHandler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(certfile, keyfile)
        self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.lock = threading.Lock()
        self.replies = []
        self.heartbeats = 0

    def reply(self, r):
        with self.lock:
            self.replies.append(r)


class ManagementHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        s = self.server
        with s.lock:
            reply = {"command": "none"}
            if "heartbeat" in self.path:
                s.heartbeats += 1
                if s.replies:
                    reply = s.replies.pop(0)
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class FakeKro(http.server.ThreadingHTTPServer):
    """POST /v1/logstore/{logstore}/logrecord over plain http on loopback."""

    def __init__(self, secrets):
        super().__init__(("127.0.0.1", 0), KroHandler)
        self.lock = threading.Lock()
        self.secrets = secrets
        self.accepted = []  # (path, query, body object)
        self.refused = []

    def records(self):
        with self.lock:
            return [r for _, _, b in self.accepted for r in b["logRecords"]]


def ordered(pairs):
    return pairs  # keep the member order as sent


class KroHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, obj, why=None):
        if why is not None:
            with self.server.lock:
                self.server.refused.append(why)
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        lengths = self.headers.get_all("Content-Length") or []
        body = self.rfile.read(int(lengths[0])) if lengths else b""
        path, _, query = self.path.partition("?")
        parts = path.split("/")
        if len(parts) != 5 or parts[:3] != ["", "v1", "logstore"] or parts[4] != "logrecord":
            return self.answer(404, {"code": "NotFound"}, "path " + path)
        if len(lengths) != 1:
            return self.answer(400, {"code": "InvalidHTTPRequest"}, "Content-Length count")
        md5 = base64.b64encode(hashlib.md5(body).digest()).decode()
        for name, want in (("Content-Md5", md5), ("User-Agent", "skerry")):
            if self.headers.get(name) != want:
                return self.answer(400, {"code": "InvalidHTTPRequest"}, name)
        if not self.headers.get("Host") or len(self.headers.get("x-tvc-date", "")) != 20 or \
                not self.headers.get("x-tvc-request-id"):
            return self.answer(400, {"code": "InvalidHTTPRequest"}, "standard headers")
        with self.server.lock:
            secrets = dict(self.server.secrets)
        reason = v1check.check({"method": "POST", "path": path, "query": query,
                                "headers": [[n, v] for n, v in self.headers.items()], "secrets": secrets})
        if reason is not None:
            return self.answer(403, {"code": "SignatureDoesNotMatch"}, reason)
        pairs = json.loads(body, object_pairs_hook=ordered)
        if [k for k, _ in pairs] != ["logStreamName", "type", "logRecords", "tags"]:
            return self.answer(400, {"code": "MalformedJSON"}, "members")
        doc = {k: v for k, v in pairs}
        records = []
        for rec in doc["logRecords"]:
            keys = [k for k, _ in rec]
            if keys not in (["message", "timestamp"], ["message", "timestamp", "offset"]):
                return self.answer(400, {"code": "MalformedJSON"}, "record members")
            records.append(dict(rec))
        doc["logRecords"] = records
        if doc["tags"] is not None:
            doc["tags"] = [dict(t) for t in doc["tags"]]
        with self.server.lock:
            self.server.accepted.append((path, query, doc))
        self.answer(200, {})


class KroOutput(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kro-cli-")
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
        self.manager = FakeManagement(crt, key)
        self.kro = FakeKro({"ak1": "sk1"})
        for s in (self.manager, self.kro):
            threading.Thread(target=s.serve_forever, daemon=True).start()
            self.addCleanup(s.server_close)
            self.addCleanup(s.shutdown)
        self.env = dict(os.environ, SKERRY_INSTALL_DIR=os.path.join(self.home, "install"))
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.logs = os.path.join(self.home, "in")
        os.makedirs(self.logs)
        self.file = os.path.join(self.logs, "a.log")
        self.runs = 0

    def task_reply(self, secret, command="reload_config", access_key="ak1"):
        task = {"task_id": "t1",
                "input": {"type": "log", "paths": [self.logs + r"/^a\.log$"], "scan_frequency": "100ms"},
                "output": {"kro": {"endpoint": "http://127.0.0.1:%d" % self.kro.server_port, "logstore": "ls1",
                                   "project": "p1", "offset_enable": True}}}
        token = {"task_id": "t1", "access_key": access_key, "secret_access_key": secret, "session_token": "st1"}
        reply = {"command": command, "session_tokens": [token]}
        if command == "reload_config":
            reply.update({"Agent_Config_Version": 1, "task_configs": [task]})
        return reply

    def start(self):
        self.runs += 1
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write("management: %s\ntasks: []\n" % json.dumps(
                {"enabled": True, "kro_server_address": "https://127.0.0.1:%d" % self.manager.server_port,
                 "kro_ca_paths": [self.ca], "token_list": ["a"], "period": "1s"}))
        err = open(os.path.join(self.home, "agent%d.err" % self.runs), "w")
        self.addCleanup(err.close)
        p = subprocess.Popen([BIN, "-path.home", self.home, "-e", "run"], stdout=subprocess.DEVNULL, stderr=err,
                             env=self.env, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0, self.log())

    def log(self):
        return read(os.path.join(self.home, "agent%d.err" % self.runs))

    def wait(self, cond, what, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return
            time.sleep(0.05)
        self.fail("no %s; refused %s; log:\n%s" % (what, self.kro.refused, self.log()))

    def append(self, first, n):
        with open(self.file, "a") as f:
            f.write("".join("line %d\n" % i for i in range(first, first + n)))

    def test_lines_reach_the_service_once_with_offsets_across_a_restart(self):
        self.append(1, 10)
        self.manager.reply(self.task_reply("sk1"))
        p = self.start()
        self.wait(lambda: len(self.kro.records()) >= 10, "10 records")
        offset_file = os.path.join(self.home, "data", "registry", "t1", "kro_offset")
        self.wait(lambda: os.path.exists(offset_file) and read(offset_file) == "10", "kro_offset at 10")
        with self.kro.lock:
            accepted = list(self.kro.accepted)
        self.assertEqual(len(accepted), 1)
        path, query, doc = accepted[0]
        self.assertEqual(path, "/v1/logstore/ls1/logrecord")
        self.assertEqual(query, "project=p1")
        self.assertEqual(doc["type"], "JSON")
        self.assertEqual(doc["tags"], [{"k": "file_path", "v": self.file}])
        self.assertEqual([r["offset"] for r in doc["logRecords"]], list(range(1, 11)))
        self.assertEqual([json.loads(r["message"])["@raw"] for r in doc["logRecords"]],
                         ["line %d" % i for i in range(1, 11)])
        self.assertIn("is reached over plain http", self.log())
        self.stop(p)

        # The next run numbers on and sends only the new lines.
        self.manager.reply(self.task_reply("sk1"))
        p = self.start()
        self.append(11, 3)
        self.wait(lambda: len(self.kro.records()) >= 13, "13 records")
        time.sleep(0.5)
        records = self.kro.records()
        self.assertEqual([r["offset"] for r in records], list(range(1, 14)))
        self.assertEqual([json.loads(r["message"])["@raw"] for r in records],
                         ["line %d" % i for i in range(1, 14)])
        self.wait(lambda: read(offset_file) == "13", "kro_offset at 13")
        self.stop(p)

    def test_new_credentials_from_the_manager_replace_a_wrong_secret(self):
        self.append(1, 3)
        self.manager.reply(self.task_reply("wrong"))
        p = self.start()
        self.wait(lambda: self.kro.refused, "a refused request")
        self.assertEqual(self.kro.records(), [])
        self.assertIn("signature mismatch", self.kro.refused[0])
        self.manager.reply(self.task_reply("sk1", command="update_kiv_token"))
        self.wait(lambda: len(self.kro.records()) >= 3, "3 records after the update")
        self.assertEqual([r["offset"] for r in self.kro.records()], [1, 2, 3])
        self.stop(p)

    def test_a_token_file_without_access_key_stops_the_task(self):
        self.append(1, 1)
        token_dir = os.path.join(self.home, "config", "t1")
        os.makedirs(token_dir, mode=0o700)
        with open(os.path.join(token_dir, "session_token"), "w") as f:
            f.write("\nsk1\nst1\n")
        reply = self.task_reply("sk1")
        reply["session_tokens"] = []
        self.manager.reply(reply)
        p = self.start()
        self.wait(lambda: "accessKeyId should not be empty" in self.log(), "the construction failure")
        self.assertEqual(self.kro.records(), [])
        self.stop(p)

if __name__ == "__main__":
    unittest.main(verbosity=2)
