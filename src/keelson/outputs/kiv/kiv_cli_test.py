"""The kiv output of the built agent: a log task in object-storage mode ships
sections of its file to the tests' kiv service, signed with the task's
session token; the registry offset follows the uploads, also across
service failures and a kill -9."""

import gzip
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
import base64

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


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


class KivCLI(unittest.TestCase):
    def setUp(self):
        self.server = KivServer(self)
        self.home = tempfile.mkdtemp(prefix="skerry-kiv-")
        self.addCleanup(shutil.rmtree, self.home, True)
        os.makedirs(os.path.join(self.home, "logs"))
        # The task's stored credentials, where the agent manager keeps them.
        task_dir = os.path.join(self.home, "config", "t")
        os.makedirs(task_dir, mode=0o700)
        token = os.path.join(task_dir, "session_token")
        with open(os.open(token, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write("ak1\nsk1\ntok1\n")
        self.log = os.path.join(self.home, "logs", "svc.log")
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write("logging: {level: debug, selectors: ['kiv'], to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input: {type: log, paths: ['%s'], scan_frequency: 200ms, out_type: KIV}\n"
                    "    output:\n"
                    "      kiv: {endpoint: '%s', bucket: b, object: 'logs/%%Y%%m%%d/%%{hostname}',\n"
                    "            compression: gzip, need_notify: true, rate_limit: 0}\n"
                    % (self.log, self.server.endpoint))
        self.agent = None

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

    def offset(self):
        try:
            with open(os.path.join(self.home, "data", "registry", "t", "data.json")) as f:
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
            if r["method"] == "PUT" and m:
                self.assertEqual(r["signature"], "", r)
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
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=60), 0, self.agent_log())


if __name__ == "__main__":
    unittest.main()
