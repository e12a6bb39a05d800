"""The host and observer metadata processors in the built agent: a log task
whose lines get the machine's facts, written by the file output, compared with
what the system itself reports (uname, os-release, machine-id, ip)."""

import glob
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


def os_release():
    out = {}
    for path in ("/etc/os-release", "/usr/lib/os-release"):
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    if "=" in line:
                        k, v = line.rstrip("\n").split("=", 1)
                        out[k] = v.strip('"')
            return out
    return out


def addresses():
    """Non-loopback IPs and MACs as iproute2 lists them."""
    links = json.loads(subprocess.check_output(["ip", "-j", "addr"]))
    ips, macs = [], []
    for link in links:
        if "LOOPBACK" in link.get("flags", []):
            continue
        mac = link.get("address", "")
        if mac and link.get("link_type") != "none":
            macs.append(mac)
        ips.extend(a["local"] for a in link.get("addr_info", []))
    return ips, macs


def run_agent(test, home, config, want):
    with open(os.path.join(home, "skerry.yml"), "w") as f:
        f.write(config)
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    err = open(os.path.join(home, "agent.err"), "w+")
    test.addCleanup(err.close)
    proc = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.DEVNULL, stderr=err,
                            stdin=subprocess.DEVNULL, env=env)
    events = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        events = []
        for path in sorted(glob.glob(os.path.join(home, "out", "events*"))):
            with open(path) as f:
                events.extend(json.loads(line) for line in f if line.strip())
        if len(events) >= want:
            break
        time.sleep(0.1)
    proc.send_signal(signal.SIGTERM)
    code = proc.wait(timeout=60)
    err.seek(0)
    log = err.read()[-3000:]
    test.assertEqual(code, 0, log)
    test.assertEqual(len(events), want, log)
    return events, log


class HostMetadataTaskTest(unittest.TestCase):
    def test_host_and_observer_facts(self):
        home = tempfile.mkdtemp(prefix="skerry-host-")
        self.addCleanup(shutil.rmtree, home, True)
        logs = os.path.join(home, "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "app.log"), "w") as f:
            f.write('{"n":1}\n{"n":2,"observer":{"vendor":"acme"}}\n')
        config = ("logging: {level: info, to_stderr: true}\n"
                  "tasks:\n"
                  "  - task_id: t1\n"
                  "    input:\n"
                  "      type: log\n"
                  "      paths: ['%s/app.log']\n"
                  "      scan_frequency: 200ms\n"
                  "      processors:\n"
                  "        - decode_json_fields: {fields: ['@raw'], target: ''}\n"
                  "        - add_host_metadata: {netinfo.enabled: true, geo: {city_name: Oslo}}\n"
                  "        - add_observer_metadata: {}\n"
                  "    output: {file: {path: '%s/out', filename: events}}\n" % (logs, home))
        events, log = run_agent(self, home, config, 2)
        rel = os_release()
        ips, macs = addresses()
        for e in events:
            host = e["host"]
            self.assertEqual(host["hostname"], socket.gethostname(), e)
            self.assertEqual(host["architecture"], os.uname().machine)
            self.assertEqual(host["os"]["kernel"], os.uname().release)
            self.assertEqual(host["os"]["platform"], rel.get("ID"))
            self.assertEqual(host["os"]["name"], rel.get("NAME"))
            if os.path.exists("/etc/machine-id"):
                with open("/etc/machine-id") as f:
                    self.assertEqual(host["id"], f.read().strip())
            self.assertEqual(sorted(host["ip"]), sorted(ips), log)
            if macs:
                self.assertEqual(sorted(host["mac"]), sorted(macs))
            self.assertEqual(host["geo"], {"city_name": "Oslo"})
            self.assertNotIn("name", host)
        first, second = sorted(events, key=lambda e: e["n"])
        self.assertEqual(first["observer"], {"hostname": socket.gethostname()})
        self.assertEqual(second["observer"], {"vendor": "acme"}, "an observer is left alone without overwrite")


if __name__ == "__main__":
    unittest.main(verbosity=2)
