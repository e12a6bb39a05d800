"""The agent with syslog tasks on plain TCP, TCP with TLS and UDP at 127.0.0.1
writing into the file output, fed by real senders: util-linux logger (both
formats, TCP and UDP), a private rsyslogd forwarding with omfwd in both
templates (TLS through its OpenSSL driver) and openssl s_client. Also the
error set of a task whose port is taken, as /stats shows it, and the
network input types that the task factory does not build."""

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
HOST = socket.gethostname().split(".")[0]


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


class SyslogAgentTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="skerry-syslog-")
        cls.out = os.path.join(cls.home, "out")
        os.makedirs(cls.out)
        cls.cert = os.path.join(cls.home, "cert.pem")
        cls.key = os.path.join(cls.home, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", cls.key, "-out", cls.cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                       check=True, capture_output=True)
        cls.tcp, cls.tls, cls.http, cls.proc = free_port(), free_port(), free_port(), free_port()
        cls.udp = free_port(socket.SOCK_DGRAM)
        # The busy task's port stays taken for the whole run.
        cls.holder = socket.socket()
        cls.holder.bind(("127.0.0.1", 0))
        cls.holder.listen(1)
        cls.busy = cls.holder.getsockname()[1]
        out = cls.out
        config = f"""
logging: {{level: info, to_stderr: true}}
http: {{enabled: true, host: 127.0.0.1, port: {cls.http}}}
tasks:
  - task_id: stcp
    input: {{type: syslog, format: auto, protocol.tcp: {{host: "127.0.0.1:{cls.tcp}"}}}}
    output: {{file: {{path: "{out}", filename: stcp, rotate_every_kb: 1048576}}}}
  - task_id: stls
    input:
      type: syslog
      format: auto
      protocol.tcp: {{host: "127.0.0.1:{cls.tls}", ssl: {{certificate: "{cls.cert}", key: "{cls.key}"}}}}
    output: {{file: {{path: "{out}", filename: stls}}}}
  - task_id: sudp
    input: {{type: syslog, format: auto, protocol.udp: {{host: "127.0.0.1:{cls.udp}"}}}}
    output: {{file: {{path: "{out}", filename: sudp}}}}
  - task_id: busy
    input: {{type: syslog, scan_frequency: 100ms, protocol.tcp: {{host: "127.0.0.1:{cls.busy}"}}}}
    output: {{file: {{path: "{out}", filename: busy}}}}
  - task_id: sproc
    input:
      type: syslog
      format: RFC3164
      protocol.tcp: {{host: "127.0.0.1:{cls.proc}"}}
      processors:
        - add_process_metadata: {{match_pids: [process.pid], overwrite_keys: true, restricted_fields: true}}
        - copy_fields: {{when: {{equals: {{message: proc first}}}}, fields: [{{from: message, to: process.env.marker}}]}}
    output: {{file: {{path: "{out}", filename: sproc}}}}
"""
        for t in ("tcp", "udp", "redis", "docker", "container"):
            config += f"""  - task_id: plain-{t}
    input: {{type: {t}, host: "127.0.0.1:{free_port()}", hosts: ["127.0.0.1:1"], containers.ids: [x]}}
    output: {{file: {{path: "{out}", filename: plain-{t}}}}}
"""
        path = os.path.join(cls.home, "skerry.yml")
        with open(path, "w") as f:
            f.write(config)
        os.chmod(path, 0o600)
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        env["SKERRY_INSTALL_DIR"] = os.path.join(cls.home, "install")
        cls.log_path = os.path.join(cls.home, "agent.log")
        cls.log = open(cls.log_path, "w")
        cls.agent = subprocess.Popen([BIN, "-e", "--path.home", cls.home], stderr=cls.log, env=env)
        ready = wait_until(lambda: "start task completed" in cls.agent_log())
        if not ready:
            raise AssertionError("the agent did not start:\n" + cls.agent_log())
        for port in (cls.tcp, cls.tls, cls.proc):
            wait_until(lambda: cls.can_connect(port))

    @classmethod
    def tearDownClass(cls):
        cls.agent.send_signal(signal.SIGTERM)
        try:
            cls.agent.wait(timeout=60)
        finally:
            if cls.agent.poll() is None:
                cls.agent.kill()
                cls.agent.wait()
            cls.log.close()
            cls.holder.close()
            shutil.rmtree(cls.home, True)

    @classmethod
    def agent_log(cls):
        with open(cls.log_path) as f:
            return f.read()

    @staticmethod
    def can_connect(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def events(self, name):
        """Every event the task wrote so far."""
        out = []
        for f in sorted(os.listdir(self.out)):
            if f == name or f.startswith(name + "-") or f.startswith(name + "."):
                with open(os.path.join(self.out, f)) as fh:
                    for line in fh:
                        line = line.strip()
                        if line:
                            out.append(json.loads(line))
        return out

    def with_text(self, name, text, count=1, timeout=30.0):
        """The events whose message holds text, once count of them arrived."""
        def find():
            got = [e for e in self.events(name) if text in e.get("message", "")]
            return got if len(got) >= count else None
        got = wait_until(find, timeout) or [e for e in self.events(name) if text in e.get("message", "")]
        return got

    def logger(self, *args):
        subprocess.run(["logger", "-n", "127.0.0.1", *args], check=True, timeout=30)

    def test_logger_frames_over_tcp_and_udp(self):
        cases = [
            ("stcp", ["-P", str(self.tcp), "-T", "--rfc3164"], "logger tcp 3164"),
            ("stcp", ["-P", str(self.tcp), "-T", "--rfc5424"], "logger tcp 5424"),
            ("sudp", ["-P", str(self.udp), "-d", "--rfc3164"], "logger udp 3164"),
            ("sudp", ["-P", str(self.udp), "-d", "--rfc5424"], "logger udp 5424"),
        ]
        for task, args, text in cases:
            self.logger(*args, "-t", "app", "--id=4242", "-p", "local3.warning", text)
        for task, args, text in cases:
            got = self.with_text(task, text)
            self.assertEqual(len(got), 1, (task, text, got))
            # Duplicates would come late; give them a moment.
            time.sleep(0.2)
            got = [e for e in self.events(task) if text in e.get("message", "")]
            self.assertEqual(len(got), 1, (task, text, got))
            e = got[0]
            self.assertEqual(e["message"], text)
            self.assertEqual(e["hostname"], HOST)
            self.assertEqual(e["syslog"]["priority"], 19 * 8 + 4)
            self.assertEqual(e["syslog"]["facility_label"], "local3")
            self.assertEqual(e["syslog"]["severity_label"], "Warning")
            self.assertEqual(e["event"]["severity"], 4)
            self.assertTrue(e["log"]["source"]["address"].startswith("127.0.0.1:"))
            if "5424" in text:
                self.assertEqual(e["syslog"]["version"], 1)
                self.assertEqual(e["process"]["name"], "app")
                self.assertEqual(e["process"]["entity_id"], "4242")
                self.assertEqual(e["syslog"]["data"]["timeQuality"]["tzKnown"], "1")
            else:
                self.assertNotIn("version", e["syslog"])
                self.assertEqual(e["process"], {"program": "app", "pid": 4242})

    def test_process_metadata_stays_as_read_when_an_event_changes_it(self):
        # Two frames of one running process: the first gets a field written
        # into the process environment the cache gave it; the second event
        # must come with the environment as read, without that field.
        target = subprocess.Popen(["sleep", "60"])
        try:
            with socket.create_connection(("127.0.0.1", self.proc)) as s:
                s.sendall(f"<13>Oct 11 22:14:15 h app[{target.pid}]: proc first\n".encode())
                self.assertTrue(self.with_text("sproc", "proc first"))
                s.sendall(f"<13>Oct 11 22:14:16 h app[{target.pid}]: proc second\n".encode())
                self.assertTrue(self.with_text("sproc", "proc second"))
        finally:
            target.kill()
            target.wait()
        by_text = {e["message"]: e for e in self.events("sproc")}
        first, second = by_text["proc first"], by_text["proc second"]
        self.assertEqual(first["process"]["name"], "sleep")
        self.assertEqual(first["process"]["env"]["marker"], "proc first")
        self.assertEqual(second["process"]["name"], "sleep")
        self.assertNotIn("marker", second["process"].get("env", {}))

    def test_rsyslogd_forwards_in_both_templates_and_over_tls(self):
        rs = tempfile.mkdtemp(prefix="rsyslog-", dir=self.home)
        sock = os.path.join(rs, "in.sock")
        conf = os.path.join(rs, "rsyslog.conf")
        actions = ""
        for proto, port in (("tcp", self.tcp), ("udp", self.udp)):
            for tpl in ("RSYSLOG_TraditionalForwardFormat", "RSYSLOG_SyslogProtocol23Format"):
                actions += (f'*.* action(type="omfwd" target="127.0.0.1" port="{port}" protocol="{proto}" '
                            f'template="{tpl}")\n')
        actions += (f'*.* action(type="omfwd" target="127.0.0.1" port="{self.tls}" protocol="tcp" '
                    f'StreamDriver="ossl" StreamDriverMode="1" StreamDriverAuthMode="anon" '
                    f'template="RSYSLOG_SyslogProtocol23Format")\n')
        with open(conf, "w") as f:
            f.write(f'global(workDirectory="{rs}" DefaultNetstreamDriverCAFile="{self.cert}")\n'
                    'module(load="imuxsock" SysSock.Use="off")\n'
                    f'input(type="imuxsock" Socket="{sock}" CreatePath="on")\n' + actions)
        with open(os.path.join(rs, "rsyslogd.out"), "w") as rs_out:
            p = subprocess.Popen(["rsyslogd", "-n", "-f", conf, "-i", os.path.join(rs, "rsyslogd.pid")],
                                 stdout=rs_out, stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_until(lambda: os.path.exists(sock), 10), "rsyslogd made no socket")
            subprocess.run(["logger", "-u", sock, "-p", "local3.warning", "-t", "rs", "--id=77", "hello rsyslog"],
                           check=True, timeout=30)
            tcp = self.with_text("stcp", "hello rsyslog", 2)
            udp = self.with_text("sudp", "hello rsyslog", 2)
            tls = self.with_text("stls", "hello rsyslog", 1)
        finally:
            p.terminate()
            p.wait(timeout=30)
        with open(os.path.join(rs, "rsyslogd.out")) as f:
            rs_log = f.read()
        self.assertEqual(len(tcp), 2, rs_log)
        self.assertEqual(len(udp), 2, rs_log)
        self.assertEqual(len(tls), 1, rs_log)
        for e in tcp + udp + tls:
            self.assertEqual(e["message"].strip(), "hello rsyslog")
            self.assertEqual(e["hostname"], HOST)
            self.assertEqual(e["syslog"]["facility_label"], "local3")
            self.assertEqual(e["syslog"]["severity_label"], "Warning")
        for group in (tcp, udp):
            self.assertEqual(sorted("version" in e["syslog"] for e in group), [False, True])
        self.assertEqual(tls[0]["syslog"]["version"], 1)
        self.assertEqual(tls[0]["process"]["entity_id"], "77")

    def test_openssl_s_client_over_tls(self):
        p = subprocess.Popen(["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{self.tls}"],
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            p.stdin.write(b"<13>Oct 11 22:14:15 sender app[9]: from s_client\n"
                          b"<34>1 2003-10-11T22:14:15.003Z sender app - ID47 - s_client 5424\n")
            p.stdin.flush()
            a = self.with_text("stls", "from s_client")
            b = self.with_text("stls", "s_client 5424")
        finally:
            # -quiet implies -ign_eof: it waits for the peer until ended.
            p.kill()
            p.wait()
            p.stdin.close()
        self.assertEqual(len(a), 1)
        self.assertEqual(a[0]["hostname"], "sender")
        self.assertEqual(a[0]["process"], {"program": "app", "pid": 9})
        self.assertEqual(len(b), 1)
        self.assertEqual(b[0]["syslog"]["msgid"], "ID47")
        self.assertEqual(b[0]["@timestamp"], "2003-10-11T22:14:15.003Z")

    def test_hundred_thousand_frames_over_tcp_lose_none(self):
        n = 100_000
        with socket.create_connection(("127.0.0.1", self.tcp)) as s:
            batch = []
            for i in range(n):
                batch.append(f"<13>Oct 11 22:14:15 host bulk: bulk {i}\n")
                if len(batch) == 1000:
                    s.sendall("".join(batch).encode())
                    batch = []
            s.sendall("".join(batch).encode())
        got = self.with_text("stcp", "bulk ", n, timeout=120)
        numbers = sorted(int(e["message"].split()[1]) for e in got)
        self.assertEqual(numbers, list(range(n)))

    def test_the_busy_port_is_one_text_in_the_error_set(self):
        # The runner retries every 100 ms: still one text.
        wait_until(lambda: self.agent_log().count("syslog task busy starting the server error") >= 3)

        def stats():
            with urllib.request.urlopen(f"http://127.0.0.1:{self.http}/stats", timeout=10) as r:
                return json.load(r)

        first = stats()["keelson"]["inputErrs"]["busy"]["errors"]["errMessage"]
        self.assertIn("already in use", first)
        self.assertTrue(first.endswith(";"))
        self.assertEqual(first.count(";"), 1)
        # Reading /stats takes nothing away.
        self.assertEqual(stats()["keelson"]["inputErrs"]["busy"]["errors"]["errMessage"], first)

    def test_network_input_types_are_not_built_as_tasks(self):
        log = self.agent_log()
        for t in ("tcp", "udp", "redis", "docker", "container"):
            self.assertIn(f"failed to load {t}: unknown input type", log)
        self.assertIn("EXPERIMENTAL: Syslog input type is used", log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
