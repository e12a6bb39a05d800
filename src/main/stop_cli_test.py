#!/usr/bin/python3
"""kill -TERM ends the built agent within its stop timeout while a peer
accepts its connections and never answers (a hung or SIGSTOPped server)."""
import json, os, shutil, signal, socket, subprocess, tempfile, threading, time, unittest

BIN = os.environ["SKERRY_BIN"]
# The input runner waits up to 10 s for events in flight; nothing else may
# add to that.
STOP_LIMIT = 20


class HungPeer:
    """Accepts, reads and never answers."""

    def __init__(self, test):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.requested = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()
        test.addCleanup(self.close)

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._read, args=(c,), daemon=True).start()

    def _read(self, c):
        try:
            while c.recv(65536):
                self.requested.set()
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class StopCLI(unittest.TestCase):
    def test_a_peer_that_never_answers_does_not_hold_the_stop(self):
        rows = ["sorvex", "kiv", "kro", "management"]
        for kind in rows:
            with self.subTest(peer=kind):
                self.run_row(kind)

    def run_row(self, kind):
        peer = HungPeer(self)
        home = tempfile.mkdtemp(prefix="skerry-stop-")
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "logs"))
        log = os.path.join(home, "logs", "a.log")
        with open(log, "w") as f:
            f.write("one\ntwo\n")
        inp = {"type": "log", "paths": [log], "scan_frequency": "200ms"}
        root = ""
        if kind == "sorvex":
            out = {"sorvex": {"hosts": [peer.url]}}
        elif kind == "kiv":
            inp["out_type"] = "KIV"
            out = {"kiv": {"endpoint": peer.url, "bucket": "b", "rate_limit": 0}}
        elif kind == "kro":
            out = {"kro": {"endpoint": peer.url, "project_id": "p", "log_group_id": "g", "log_stream_id": "s"}}
        else:
            # Any readable certificate serves as the trust store.
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            os.path.join(home, "ca.key"), "-out", os.path.join(home, "ca.pem"), "-days", "1",
                            "-subj", "/CN=test CA"], check=True, capture_output=True)
            out = {"console": {}}
            root = "management: %s\n" % json.dumps({"enabled": True, "kro_server_address": peer.url, "period": "1s",
                                                    "kro_ca_paths": [os.path.join(home, "ca.pem")]})
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write(root + "logging: {level: info, to_stderr: true}\n")
            f.write("tasks: %s\n" % json.dumps([{"task_id": "t", "input": inp, "output": out}]))
        env = dict(os.environ, SKERRY_INSTALL_DIR=os.path.join(home, "install"))
        for k in ("INVOCATION_ID", "KRO_CONTAINER_TAG", "HTTP_PROXY", "http_proxy"):
            env.pop(k, None)
        err = open(os.path.join(home, "agent.err"), "w+")
        self.addCleanup(err.close)
        agent = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.DEVNULL, stderr=err,
                                 stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(lambda: agent.poll() is None and agent.kill())
        log_text = lambda: (err.seek(0), err.read()[-3000:])[1]
        self.assertTrue(peer.requested.wait(60), "no request reached the peer:\n" + log_text())
        start = time.monotonic()
        agent.send_signal(signal.SIGTERM)
        try:
            code = agent.wait(timeout=STOP_LIMIT)
        except subprocess.TimeoutExpired:
            self.fail("still running %d s after SIGTERM:\n%s" % (STOP_LIMIT, log_text()))
        self.assertEqual(code, 0, log_text())
        self.assertLess(time.monotonic() - start, STOP_LIMIT)


if __name__ == "__main__":
    unittest.main()
