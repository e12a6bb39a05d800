"""The trevisa output of the built agent: a log task ships its lines to the
tests' lumberjack server, and the server is checked once against an
independent lumberjack client (the npm package lumberjack-client)."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
SERVER = os.environ["LUMBERJACK_SERVER"]
NODE_MODULES = os.environ["SKERRY_NODE_MODULES"]


class LumberjackServer:
    """The tests' lumberjack server program; collects the windows it prints."""

    def __init__(self, test):
        self.proc = subprocess.Popen([SERVER], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        self.windows, self.problems = [], []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.addCleanup(self.stop)

    def _read(self):
        for line in self.proc.stdout:
            rec = json.loads(line)
            with self.cond:
                (self.problems if "problem" in rec else self.windows).append(rec)
                self.cond.notify_all()

    def wait_events(self, n, timeout=60):
        deadline = time.monotonic() + timeout
        with self.cond:
            while sum(w["count"] for w in self.windows) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
        return True

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=30)
        self.reader.join(timeout=10)
        self.proc.stdout.close()


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


class TrevisaCLI(unittest.TestCase):
    def home(self):
        home = tempfile.mkdtemp(prefix="skerry-trevisa-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "logs"))
        return home

    def test_one_batch_goes_out_in_slow_start_windows(self):
        server = LumberjackServer(self)
        home = self.home()
        log = os.path.join(home, "logs", "app.log")
        with open(log, "w") as f:
            f.write("".join("line %d\n" % i for i in range(2048)))
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input: {type: log, paths: ['%s'], scan_frequency: 200ms}\n"
                    "    output:\n"
                    "      trevisa: {hosts: ['127.0.0.1:%d'], slow_start: true, pipelining: 0}\n"
                    % (log, server.port))
        err = open(os.path.join(home, "agent.err"), "w+")
        self.addCleanup(err.close)
        agent = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.DEVNULL, stderr=err,
                                 stdin=subprocess.DEVNULL, env=agent_env(home))
        try:
            arrived = server.wait_events(2048)
        finally:
            agent.send_signal(signal.SIGTERM)
            code = agent.wait(timeout=60)
        err.seek(0)
        log_text = err.read()
        self.assertTrue(arrived, log_text[-3000:])
        self.assertEqual(code, 0, log_text[-3000:])
        self.assertEqual([w["count"] for w in server.windows],
                         [10, 15, 23, 35, 53, 80, 120, 180, 270, 405, 608, 249])
        self.assertTrue(all(w["compressed"] for w in server.windows))
        lines = [json.loads(p)["@raw"] for w in server.windows for p in w["payloads"]]
        self.assertEqual(lines, ["line %d" % i for i in range(2048)])
        self.assertEqual(server.problems, [])

    def test_the_server_reads_an_independent_client(self):
        server = LumberjackServer(self)
        script = (
            "const C = require('lumberjack-client');"
            "const c = new C({host: '127.0.0.1', port: %d});"
            "for (let i = 0; i < 3; i++) c.log({message: 'node ' + i, n: i});"
            "setInterval(() => {}, 1000);" % server.port)
        env = dict(os.environ, NODE_PATH=NODE_MODULES)
        node = subprocess.Popen(["node", "-e", script], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        try:
            arrived = server.wait_events(3, timeout=30)
        finally:
            node.kill()
            _, node_err = node.communicate(timeout=30)
        self.assertTrue(arrived, node_err)
        self.assertTrue(all(w["compressed"] for w in server.windows))
        got = [json.loads(p) for w in server.windows for p in w["payloads"]]
        self.assertEqual([g["message"] for g in got], ["node 0", "node 1", "node 2"])
        self.assertEqual([g["n"] for g in got], [0, 1, 2])
        self.assertEqual(server.problems, [])


if __name__ == "__main__":
    unittest.main()
