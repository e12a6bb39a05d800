"""The dns processor in the built agent: a log task whose JSON lines carry
source.ip, looked up at a private dnsmasq, printed by the console output."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]


def free_udp_port():
    """A loopback port free for both UDP and TCP: dnsmasq listens on both."""
    for _ in range(100):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        tcp.bind(("127.0.0.1", 0))
        port = tcp.getsockname()[1]
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            udp.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
        finally:
            udp.close()
            tcp.close()
    raise RuntimeError("no free loopback port")


class DnsTaskTest(unittest.TestCase):
    def start_dnsmasq(self):
        port = free_udp_port()
        proc = subprocess.Popen(["dnsmasq", "--listen-address=127.0.0.1", "--bind-interfaces", "-k", "--pid-file=",
                                 "--conf-file=/dev/null", "--port=%d" % port, "--no-resolv", "--no-hosts",
                                 "--ptr-record=4.3.2.1.in-addr.arpa,h.example", "--local-ttl=300"]
                                + (["--user=root"] if os.getuid() == 0 else []),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait()))
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "dnsmasq did not start")
        return port

    def test_a_task_writes_the_host_name(self):
        port = self.start_dnsmasq()
        home = tempfile.mkdtemp(prefix="skerry-dns-")
        self.addCleanup(shutil.rmtree, home, True)
        logs = os.path.join(home, "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "app.log"), "w") as f:
            f.write('{"source":{"ip":"1.2.3.4"}}\n{"source":{"ip":"9.9.9.9"}}\n')
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t1\n"
                    "    input:\n"
                    "      type: log\n"
                    "      paths: ['%s/app.log']\n"
                    "      scan_frequency: 200ms\n"
                    "      processors:\n"
                    "        - decode_json_fields: {fields: ['@raw'], target: ''}\n"
                    "        - dns: {type: reverse, nameservers: ['127.0.0.1:%d'], fields: {source.ip: source.domain},"
                    " tag_on_failure: [dns_failed]}\n"
                    "    output: {console: {}}\n" % (logs, port))
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
        err = open(os.path.join(home, "agent.err"), "w+")
        self.addCleanup(err.close)
        proc = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.PIPE, stderr=err,
                                stdin=subprocess.DEVNULL, env=env)
        events = []

        def read():
            for line in proc.stdout:
                events.append(json.loads(line))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        deadline = time.monotonic() + 30
        while len(events) < 2 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        code = proc.wait(timeout=60)
        reader.join(timeout=10)
        proc.stdout.close()
        err.seek(0)
        log = err.read()[-3000:]
        self.assertEqual(len(events), 2, log)
        found, refused = events
        self.assertEqual(found["source"]["domain"], "h.example", found)
        self.assertNotIn("tags", found)
        self.assertNotIn("domain", refused["source"], refused)
        self.assertEqual(refused["tags"], ["dns_failed"], refused)
        self.assertEqual(code, 0, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
