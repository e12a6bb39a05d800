"""add_docker_metadata in the built agent against a private dockerd.

The test runs itself inside a private mount namespace (unshare -m), binds a
temporary data root over /var/lib/docker there, starts dockerd on its own
socket without networking, imports an image made of one static binary and
runs a labelled container. A log task reading the container's JSON log file
gets the container's ID, name, image and labels through the log path; a
second task gets them through a live container PID and a fake host root
whose control-group file names the container."""

import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
MARK = "SKERRY_DOCKER_NS"
DOCKER = "/usr/bin/docker"
DOCKERD = "/usr/sbin/dockerd"

STATIC_PROGRAM = r"""
#include <stdio.h>
#include <unistd.h>
int main(void) { printf("hello from the container\n"); fflush(stdout); for (;;) pause(); }
"""


def wait_for(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if pred():
            return
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


class DockerMetadataTaskTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="skerry-dockerd-")
        self.addCleanup(shutil.rmtree, self.root, True)
        data = os.path.join(self.root, "data")
        os.makedirs(data)
        os.makedirs(os.path.join(self.root, "exec"))
        os.makedirs("/var/lib/docker", exist_ok=True)
        subprocess.check_call(["mount", "--bind", data, "/var/lib/docker"])
        self.addCleanup(subprocess.call, ["umount", "-l", "/var/lib/docker"])
        self.sock = os.path.join(self.root, "docker.sock")
        self.dlog = open(os.path.join(self.root, "dockerd.log"), "w+")
        self.addCleanup(self.dlog.close)
        self.dockerd = subprocess.Popen(
            [DOCKERD, "--data-root", "/var/lib/docker", "--exec-root", os.path.join(self.root, "exec"),
             "--pidfile", os.path.join(self.root, "dockerd.pid"), "-H", "unix://" + self.sock, "--bridge=none",
             "--iptables=false", "--ip-masq=false", "--storage-driver=vfs"],
            stdout=self.dlog, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.addCleanup(self.stop_dockerd)
        wait_for(lambda: os.path.exists(self.sock) and self.docker("version", check=False).returncode == 0, 60,
                 "dockerd")
        # The image: one static binary, imported offline.
        img = os.path.join(self.root, "img")
        os.makedirs(img)
        with open(os.path.join(self.root, "s.c"), "w") as f:
            f.write(STATIC_PROGRAM)
        subprocess.check_call(["gcc", "-static", "-O1", "-o", os.path.join(img, "s"), os.path.join(self.root, "s.c")])
        subprocess.check_call(["tar", "-C", img, "-cf", os.path.join(self.root, "img.tar"), "s"])
        self.docker("import", os.path.join(self.root, "img.tar"), "local/static:1")
        self.cid = self.docker("run", "-d", "--network", "none", "--name", "skerry-probe", "--label",
                               "io.kubernetes.pod.name=p", "--label", "other=x", "local/static:1", "/s").stdout.strip()
        self.addCleanup(self.docker, "rm", "-f", self.cid, check=False)
        self.pid = int(self.docker("inspect", "-f", "{{.State.Pid}}", self.cid).stdout.strip())
        self.log_path = "/var/lib/docker/containers/%s/%s-json.log" % (self.cid, self.cid)
        wait_for(lambda: os.path.exists(self.log_path) and os.path.getsize(self.log_path) > 0, 30, "the JSON log")

    def docker(self, *args, check=True):
        return subprocess.run([DOCKER, "-H", "unix://" + self.sock] + list(args), check=check, capture_output=True,
                              text=True, timeout=120)

    def stop_dockerd(self):
        self.dockerd.send_signal(signal.SIGTERM)
        try:
            self.dockerd.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.dockerd.kill()
            self.dockerd.wait()

    def test_log_path_and_pid_routes(self):
        home = os.path.join(self.root, "home")
        os.makedirs(os.path.join(home, "logs"))
        with open(os.path.join(home, "logs", "app.log"), "w") as f:
            f.write("a line of a process\n")
        hostfs = os.path.join(self.root, "hostfs")
        os.makedirs(os.path.join(hostfs, "proc", str(self.pid)))
        with open(os.path.join(hostfs, "proc", str(self.pid), "cgroup"), "w") as f:
            f.write("1:name=systemd:/docker/%s\n" % self.cid)
        host = "unix://" + self.sock
        config = ("logging: {level: debug, selectors: [add_docker_metadata], to_stderr: true}\n"
                  "tasks:\n"
                  "  - task_id: bypath\n"
                  "    input:\n"
                  "      type: log\n"
                  "      paths: ['%s']\n"
                  "      scan_frequency: 200ms\n"
                  "      processors:\n"
                  "        - add_docker_metadata: {host: '%s'}\n"
                  "    output: {file: {path: '%s/out', filename: bypath}}\n"
                  "  - task_id: bypid\n"
                  "    input:\n"
                  "      type: log\n"
                  "      paths: ['%s/logs/app.log']\n"
                  "      scan_frequency: 200ms\n"
                  "      processors:\n"
                  "        - add_fields: {target: process, fields: {pid: %d}}\n"
                  "        - add_docker_metadata: {host: '%s', match_source: false, system.hostfs: '%s'}\n"
                  "    output: {file: {path: '%s/out', filename: bypid}}\n"
                  % (self.log_path, host, home, home, self.pid, host, hostfs, home))
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write(config)
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
        err = open(os.path.join(home, "agent.err"), "w+")
        self.addCleanup(err.close)
        proc = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.DEVNULL, stderr=err,
                                stdin=subprocess.DEVNULL, env=env)

        def events(name):
            out = []
            for path in sorted(glob.glob(os.path.join(home, "out", name + "*"))):
                with open(path) as f:
                    out.extend(json.loads(line) for line in f if line.strip())
            return out

        try:
            wait_for(lambda: events("bypath") and events("bypid") or proc.poll() is not None, 60, "both tasks")
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=60)
        err.seek(0)
        log = err.read()[-3000:]
        self.assertEqual(code, 0, log)
        want = {"id": self.cid, "name": "skerry-probe", "image": {"name": "local/static:1"},
                "labels": {"io_kubernetes_pod_name": "p"}}
        by_path = events("bypath")
        self.assertTrue(by_path, log)
        self.assertEqual(by_path[0].get("container"), want, (by_path[0], log))
        self.assertIn("hello from the container", by_path[0].get("message", by_path[0].get("@raw")))
        by_pid = events("bypid")
        self.assertTrue(by_pid, log)
        self.assertEqual(by_pid[0]["container"], want, by_pid[0])
        self.assertEqual(by_pid[0]["process"]["pid"], self.pid)


if __name__ == "__main__":
    if os.environ.get(MARK) != "1":
        # Into a private mount namespace, so the bind over /var/lib/docker is
        # seen by this test and its children only.
        env = dict(os.environ, **{MARK: "1"})
        sys.exit(subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env))
    unittest.main(verbosity=2)
