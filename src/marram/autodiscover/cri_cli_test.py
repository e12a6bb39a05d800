"""The container-runtime provider end to end: the agent runs in a mount
namespace whose /skerry_host is a temporary directory holding the runtime
stand-in's socket and the containers' log files, with KUBECONFIG naming the
Kubernetes stand-in and NODE_NAME set. A listed container's log is
harvested with its pod's metadata; re-listed within cleanup_timeout it
keeps being read and no stop follows; a restart within the pod brings the
new log file; dropped for good, it stops."""

import glob
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_AD_BIN"]
STANDIN = os.environ["SKERRY_CRI_STANDIN"]
POD_DIR = "/var/log/pods/shop_web-0_u1/app"


class StandIn:
    def __init__(self, test, host):
        self.proc = subprocess.Popen([STANDIN, host, "var/run/dockershim.sock"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        test.addCleanup(self.close)
        test.assertEqual(self.proc.stdout.readline().strip(), "ready")

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok", line

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait(timeout=30)
        self.proc.stdout.close()


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="skerry-cri-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.host = os.path.join(self.tmp, "host")
        self.home = os.path.join(self.tmp, "home")
        for d in (self.host + POD_DIR, os.path.join(self.home, "out")):
            os.makedirs(d)
        # The mount point must exist before the namespace is made.
        os.makedirs("/skerry_host", exist_ok=True)

    def container_log(self, ident, link, lines):
        """A runtime's log file of container ident, linked from the pod's directory."""
        d = os.path.join(self.host, "var/lib/docker/containers", ident)
        os.makedirs(d, exist_ok=True)
        target = "/var/lib/docker/containers/%s/%s-json.log" % (ident, ident)
        with open(self.host + target, "a") as f:
            for line in lines:
                f.write(line + "\n")
        path = os.path.join(self.host + POD_DIR, link)
        if not os.path.islink(path):
            os.symlink(target, path)
        return POD_DIR + "/" + link

    def start_agent(self):
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write("logging: {level: debug, selectors: [cri, autodiscover], to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input:\n"
                    "      type: log\n"
                    "      autodiscover:\n"
                    "        providers:\n"
                    "          - type: docker\n"
                    "            fetch_period: 100ms\n"
                    "            cleanup_timeout: 3s\n"
                    "            meta_label: [team]\n"
                    "            template: {hostRoot: /skerry_host}\n"
                    "        container_cp_enabled: true\n"
                    "      meta_to_fields: true\n"
                    "      close_eof: true\n"
                    "      scan_frequency: 100ms\n"
                    "      backoff: 10ms\n"
                    "      max_backoff: 50ms\n"
                    "    output: {file: {path: '%s', filename: out, rotate_every_kb: 1048576}}\n"
                    % os.path.join(self.home, "out"))
        env = dict(os.environ)
        for k in ("INVOCATION_ID", "KRO_CONTAINER_TAG", "KRO_CONTAINER_CP_ENABLED", "KRO_PV_GC_ENABLED"):
            env.pop(k, None)
        env.update({"SKERRY_INSTALL_DIR": os.path.join(self.home, "install"), "SKERRY_TEST_CLEANUP_MS": "300",
                    "KUBECONFIG": os.path.join(self.host, "kubeconfig"), "NODE_NAME": "node-1",
                    "KRO_LOGSTREAM_PREFIX": "p1"})
        self.err = open(os.path.join(self.tmp, "agent.err"), "w+")
        self.addCleanup(self.err.close)
        self.agent = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /skerry_host && exec "$2" --path.home "$3"', "sh", self.host, BIN, self.home],
            stdout=subprocess.DEVNULL, stderr=self.err, stdin=subprocess.DEVNULL, env=env)
        self.addCleanup(self.kill)

    def kill(self):
        if self.agent.poll() is None:
            self.agent.kill()
            self.agent.wait()

    def log(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def events(self):
        out = []
        for p in sorted(glob.glob(os.path.join(self.home, "out", "out*"))):
            with open(p) as f:
                out += [json.loads(l) for l in f if l.strip()]
        return out

    def raw(self):
        return [e.get("@raw", e.get("message")) for e in self.events()]

    def wait(self, what, pred, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            if self.agent.poll() is not None:
                break
            time.sleep(0.05)
        self.fail("%s; agent log:\n%s" % (what, self.log()[-6000:]))

    def checkpoint(self):
        try:
            with open(os.path.join(self.home, "data", "registry", "t", "container_cp")) as f:
                return f.read()
        except OSError:
            return ""

    def test_follow_relist_restart_and_stop(self):
        standin = StandIn(self, self.host)
        standin.cmd("pod web-0 shop u1 node-1 team=shop")
        standin.cmd("pod other shop u9 node-2")
        log0 = self.container_log("c1", "0.log", ["first line"])
        standin.cmd("put c1 u1 app web-0 shop %s running 10" % log0)
        self.start_agent()
        self.wait("the container's line", lambda: "first line" in self.raw())
        text = json.dumps([e for e in self.events() if e.get("@raw", e.get("message")) == "first line"][0])
        for want in ('"pod_name": "web-0"', '"pod_namespace": "p1_shop"', '"team": "shop"', '"pod_uid": "u1"'):
            self.assertIn(want, text)

        # Gone from the listing and back within cleanup_timeout: still read, no stop.
        standin.cmd("remove c1")
        time.sleep(0.5)
        standin.cmd("put c1 u1 app web-0 shop %s running 10" % log0)
        self.container_log("c1", "0.log", ["after the gap"])
        self.wait("the line after the gap", lambda: "after the gap" in self.raw())
        time.sleep(3.5)
        self.assertNotIn("receive stop event u1_app", self.log())
        self.container_log("c1", "0.log", ["still followed"])
        self.wait("a line after the time-out", lambda: "still followed" in self.raw())

        # A restart within the pod: a new container with a new log file.
        log1 = self.container_log("c2", "1.log", ["restarted line"])
        standin.cmd("put c1 u1 app web-0 shop %s exited 20" % log0)
        standin.cmd("put c2 u1 app web-0 shop %s running 1" % log1)
        self.wait("the restarted container's line", lambda: "restarted line" in self.raw())

        # Dropped for good: a stop after cleanup_timeout, and the checkpoint forgets it.
        self.assertIn("u1_app", self.checkpoint())
        standin.cmd("remove c1")
        standin.cmd("remove c2")
        self.wait("the stop event", lambda: "receive stop event u1_app" in self.log(), timeout=20)
        self.wait("the configuration's removal", lambda: "u1_app" not in self.checkpoint(), timeout=20)
        self.agent.send_signal(signal.SIGTERM)
        self.assertEqual(self.agent.wait(timeout=60), 0, self.log()[-3000:])


if __name__ == "__main__":
    unittest.main()
