"""The kiv output of the built agent: a log task in object-storage mode ships
sections of its file to the tests' kiv service, signed with the task's
session token; the registry offset follows the uploads, also across
service failures and a kill -9; credentials the agent manager receives
sign the next upload."""

import base64
import gzip
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
SERVER = os.environ["KIV_SERVER"]
KEY = re.compile(r"^/b/logs/(\d{8})/([^/]+)/svc\.log\.(\d+)_(\d+)\.gz$")


class KivServer:
    """The tests' kiv service program; collects the requests it prints."""

    def __init__(self, test):
        self.proc = subprocess.Popen([SERVER, "ak1=sk1"], stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                                     text=True)
        self.endpoint = self.proc.stdout.readline().strip()
        self.requests, self.objects = [], []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.addCleanup(self.stop)

    def _read(self):
        for line in self.proc.stdout:
            rec = json.loads(line)
            with self.cond:
                (self.objects if "key" in rec else self.requests).append(rec)
                self.cond.notify_all()

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def seen(self):
        with self.cond:
            return list(self.requests)

    def get(self, path):
        """The object at /bucket/key, None when there is none."""
        bucket, key = path[1:].split("/", 1)
        with self.cond:
            self.objects.clear()
        self.command("get %s %s" % (bucket, key))
        with self.cond:
            self.cond.wait_for(lambda: self.objects, timeout=30)
            rec = self.objects.pop(0)
        return base64.b64decode(rec["data"]) if "data" in rec else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.reader.join(timeout=10)
        self.proc.stdout.close()


class FakeManagement(http.server.ThreadingHTTPServer):
    """The central management service over HTTPS: answers heartbeats from a
    queue, then "none"."""

    def __init__(self, home):
        super().__init__(("127.0.0.1", 0), ManagementHandler)
        self.ca, key, crt = (os.path.join(home, n) for n in ("ca.pem", "srv.key", "srv.pem"))
        ca_key, csr, ext = (os.path.join(home, n) for n in ("ca.key", "srv.csr", "ext.cnf"))
        run = lambda *a: subprocess.run(a, check=True, capture_output=True)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", self.ca,
            "-days", "1", "-subj", "/CN=test CA")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
        with open(ext, "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        run("openssl", "x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
            "-days", "1", "-extfile", ext)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(crt, key)
        self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.lock = threading.Lock()
        self.replies = []

    def reply(self, r):
        with self.lock:
            self.replies.append(r)

    def pending(self):
        with self.lock:
            return len(self.replies)


class ManagementHandler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        s = self.server
        with s.lock:
            reply = s.replies.pop(0) if "heartbeat" in self.path and s.replies else {"command": "none"}
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


KIV_OUTPUT = {"bucket": "b", "object": "logs/%Y%m%d/%{hostname}", "compression": "gzip", "need_notify": True,
              "rate_limit": 0}


class KivCLI(unittest.TestCase):
    def setUp(self):
        self.server = KivServer(self)
        self.home = tempfile.mkdtemp(prefix="skerry-kiv-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "logs"))
        self.log = os.path.join(self.home, "logs", "svc.log")
        self.agent = None

    def task(self, task_id):
        return {"task_id": task_id,
                "input": {"type": "log", "paths": [self.log], "scan_frequency": "200ms", "out_type": "KIV"},
                "output": {"kiv": dict(KIV_OUTPUT, endpoint=self.server.endpoint)}}

    def configure(self, tasks, management=None):
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write("logging: {level: debug, selectors: ['kiv'], to_stderr: true}\n")
            if management:
                f.write("management: %s\n" % json.dumps(management))
            f.write("tasks: %s\n" % json.dumps(tasks))

    def store_token(self, task_id, text):
        """The task's stored credentials, where the agent manager keeps them."""
        task_dir = os.path.join(self.home, "config", task_id)
        os.makedirs(task_dir, mode=0o700)
        with open(os.open(os.path.join(task_dir, "session_token"), os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(text)

    def start(self):
        self.err = open(os.path.join(self.home, "agent.err"), "a+")
        self.addCleanup(self.err.close)
        self.agent = subprocess.Popen([BIN, "--path.home", self.home], stdout=subprocess.DEVNULL, stderr=self.err,
                                      stdin=subprocess.DEVNULL, env=agent_env(self.home))
        self.addCleanup(self.kill)

    def kill(self):
        if self.agent and self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()

    def agent_log(self):
        self.err.seek(0)
        return self.err.read()[-4000:]

    def append(self, lines):
        with open(self.log, "a") as f:
            f.write("".join(line + "\n" for line in lines))

    def offset(self, task_id="t"):
        try:
            with open(os.path.join(self.home, "data", "registry", task_id, "data.json")) as f:
                return {s["source"]: s["offset"] for s in json.load(f)}.get(self.log, 0)
        except (OSError, ValueError):
            return 0

    def wait(self, what, pred, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.05)
        self.fail("%s; agent log:\n%s" % (what, self.agent_log()))

    def sections(self):
        """The (start, end) of every section object stored, by its PUT."""
        out = set()
        for r in self.server.seen():
            m = KEY.match(r["path"])
            if r["method"] == "PUT" and m and r["signature"] == "":
                if self.server.get(r["path"]) is not None:
                    out.add((int(m.group(3)), int(m.group(4))))
        return sorted(out)

    def check_objects(self, data):
        """The sections tile the file from 0 without a gap, and each object
        gunzips to exactly its bytes."""
        host_dirs = set()
        at = 0
        for r in self.server.seen():
            m = KEY.match(r["path"])
            if m:
                host_dirs.add((m.group(1), m.group(2)))
        self.assertEqual(len(host_dirs), 1, host_dirs)
        date, host = host_dirs.pop()
        for start, end in self.sections():
            self.assertEqual(start, at)
            body = self.server.get("/b/logs/%s/%s/svc.log.%d_%d.gz" % (date, host, start, end))
            self.assertEqual(gzip.decompress(body), data[start:end])
            at = end
        self.assertEqual(at, len(data))
        self.assertEqual(self.server.get("/b/logs/%s/%s/_svc.log.done" % (date, host)), b"")

    def test_sections_upload_after_failures_and_across_a_kill(self):
        self.configure([self.task("t")])
        self.store_token("t", "ak1\nsk1\ntok1\n")
        # The service refuses every PUT for a while: more attempts than the
        # SDK's own retries inside one upload.
        self.server.command("status PUT - 503 6")
        self.append(["first %d" % i for i in range(500)])
        self.start()
        self.wait("refused uploads", lambda: sum(r["method"] == "PUT" for r in self.server.seen()) >= 6)
        self.assertEqual(self.offset(), 0, "no offset before an upload succeeded")
        size1 = os.path.getsize(self.log)
        self.wait("first section", lambda: self.sections() and self.sections()[-1][1] == size1)
        self.wait("offset after the upload", lambda: self.offset() == size1)
        self.assertIn("send msg tvc server|client error: ", self.agent_log())

        self.agent.send_signal(signal.SIGKILL)
        self.agent.wait()
        self.append(["second %d" % i for i in range(300)])
        self.start()
        size2 = os.path.getsize(self.log)
        self.wait("second section", lambda: self.sections() and self.sections()[-1][1] == size2)
        self.wait("offset after restart", lambda: self.offset() == size2)
        with open(self.log, "rb") as f:
            self.check_objects(f.read())
        for r in self.server.seen():
            self.assertEqual(r["signature"], "", r)
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=60), 0, self.agent_log())

    def test_a_stop_during_a_multipart_upload_aborts_it_and_the_restart_uploads_again(self):
        self.configure([self.task("t")])
        self.store_token("t", "ak1\nsk1\ntok1\n")
        # Above the 50 MiB a single PUT takes.
        with open(self.log, "w") as f:
            for block in range(60):
                f.write("".join("%d.%06d %s\n" % (block, i, "m" * (1000 - 16)) for i in range(1048)))
        size = os.path.getsize(self.log)
        self.assertGreater(size, 50 << 20)
        # The service holds the part, and then the abort too: the stop is
        # not held beyond its bound either way.
        self.server.command("slow PUT partNumber 60000 1")
        self.server.command("slow DELETE uploadId 600000 1")
        self.start()
        self.wait("a part upload", lambda: any("partNumber" in r["query"] for r in self.server.seen()))
        start = time.monotonic()
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=30), 0, self.agent_log())
        self.assertLess(time.monotonic() - start, 20)
        self.wait("the abort", lambda: any(r["method"] == "DELETE" and "uploadId" in r["query"]
                                           for r in self.server.seen()), timeout=10)
        self.assertEqual(self.sections(), [])
        self.assertEqual(self.offset(), 0)

        self.start()
        self.wait("the section after the restart", lambda: self.sections() == [(0, size)])
        self.wait("offset after the upload", lambda: self.offset() == size)
        with open(self.log, "rb") as f:
            self.check_objects(f.read())
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=60), 0, self.agent_log())

    def test_a_lost_success_answer_uploads_the_section_again(self):
        self.configure([self.task("t")])
        self.store_token("t", "ak1\nsk1\ntok1\n")
        with open(self.log, "w") as f:
            for block in range(60):
                f.write("".join("%d.%06d %s\n" % (block, i, "m" * (1000 - 16)) for i in range(1048)))
        size = os.path.getsize(self.log)
        # Taken in this order, one upload each: the initiate answered with
        # what is not JSON, then cut short; a part whose answer trickles
        # (nobody needs it); the completion answered with an empty body.
        for fault in ("badjson POST uploads 0 1", "cut POST uploads 22 1", "trickle PUT partNumber=1 500 1",
                      "empty POST uploadId 0 1"):
            self.server.command(fault)
        self.start()
        completions = lambda: [r for r in self.server.seen() if r["method"] == "POST" and "uploadId" in r["query"]]
        self.wait("the completion with the empty answer", lambda: completions())
        self.assertEqual(self.offset(), 0, "no offset before the section is stored")
        self.wait("the section stored", lambda: self.sections() == [(0, size)], timeout=120)
        self.wait("offset after the upload", lambda: self.offset() == size)
        with open(self.log, "rb") as f:
            self.check_objects(f.read())
        inits = [r for r in self.server.seen() if r["method"] == "POST" and r["query"] == "uploads="]
        self.assertEqual(len(inits), 4, "each lost answer costs one upload")
        self.err.seek(0)
        log = self.err.read()
        self.assertIn("\tsend msg tvc server|client error: read the answer to POST", log)
        self.assertNotIn("\tsend msg error: ", log, "nothing dropped")
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=60), 0, self.agent_log())

    def test_plain_http_to_another_host_is_refused(self):
        task = self.task("t")
        task["output"]["kiv"]["endpoint"] = "http://kiv.example.com"
        self.configure([task])
        checked = subprocess.run([BIN, "--path.home", self.home, "test", "config"], capture_output=True, text=True,
                                 env=agent_env(self.home), timeout=60)
        refusal = 'kiv output: endpoint "http://kiv.example.com": plain http is allowed only for a loopback host'
        self.assertEqual(checked.returncode, 1, checked.stdout + checked.stderr)
        self.assertIn(refusal, checked.stdout + checked.stderr)
        self.start()
        self.wait("the task refused", lambda: refusal in self.agent_log())
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=60), 0, self.agent_log())
        self.assertEqual(self.server.seen(), [])

    def test_credentials_from_the_manager_sign_the_next_upload(self):
        manager = FakeManagement(self.home)
        threading.Thread(target=manager.serve_forever, daemon=True).start()
        self.addCleanup(manager.server_close)
        self.addCleanup(manager.shutdown)
        token = lambda secret, session: {"task_id": "t1", "access_key": "ak1", "secret_access_key": secret,
                                         "session_token": session}
        # The task comes with credentials the service refuses.
        manager.reply({"command": "reload_config", "Agent_Config_Version": 1, "task_configs": [self.task("t1")],
                       "session_tokens": [token("wrong", "tok1")]})
        self.configure([], {"enabled": True, "kro_server_address": "https://127.0.0.1:%d" % manager.server_port,
                            "kro_ca_paths": [manager.ca], "token_list": ["a"], "period": "1s"})
        self.append(["managed %d" % i for i in range(200)])
        self.start()
        refused = lambda: [r for r in self.server.seen() if r["method"] == "PUT" and r["signature"] != ""]
        self.wait("a refused upload", refused)
        self.assertEqual(refused()[0]["token"], "tok1")
        self.assertEqual(self.sections(), [])
        self.assertEqual(self.offset("t1"), 0)

        manager.reply({"command": "update_kiv_token", "session_tokens": [token("sk1", "tok2")]})
        size = os.path.getsize(self.log)
        self.wait("the section after the update", lambda: self.sections() == [(0, size)])
        accepted = [r for r in self.server.seen() if r["signature"] == ""]
        self.assertTrue(accepted)
        self.assertEqual({r["token"] for r in accepted}, {"tok2"})
        self.assertEqual({r["token"] for r in refused()}, {"tok1"})
        self.wait("offset after the upload", lambda: self.offset("t1") == size)
        with open(self.log, "rb") as f:
            self.check_objects(f.read())
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=60), 0, self.agent_log())


if __name__ == "__main__":
    unittest.main()
