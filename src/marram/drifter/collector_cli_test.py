"""The collector as a user runs it: refusal without tasks, tasks handed to the task list, a clean stop."""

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


class CollectorTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-collector-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")

    def write_config(self, text):
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write(text)

    def args(self, *extra):
        return [BIN, "-e", "--path.home", self.home, *extra]

    def test_no_enabled_task_and_management_off_exits_1(self):
        for text in ("name: skerry\n", "tasks:\n  - {task_id: a, enabled: false, input: {type: log}}\n"):
            self.write_config(text)
            r = subprocess.run(self.args(), capture_output=True, text=True, env=self.env, timeout=60)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("Exiting: no modules or inputs enabled and configuration reloading disabled. "
                          "What files do you want me to watch?\n", r.stderr)

    def test_two_tasks_reach_the_task_list_and_terminate_stops_it(self):
        self.write_config(
            "tasks:\n"
            "  - {task_id: a, input: {type: log, paths: [/nonexistent/a.log]}, output: {console: {}}}\n"
            "  - {task_id: b, input: {type: log, paths: [/nonexistent/b.log]}, output: {console: {}}}\n")
        p = subprocess.Popen(self.args(), stderr=subprocess.PIPE, text=True, env=self.env)
        seen = []
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline:
                line = p.stderr.readline()
                if not line:
                    break
                seen.append(line)
                if "start task completed. Enabled : " in line:
                    break
            text = "".join(seen)
            self.assertIn("Start list: 2, Reload list: 0, Stop list: 0", text)
            self.assertIn("Loading task: 2", text)
            p.send_signal(signal.SIGTERM)
            rest = p.communicate(timeout=30)[1]
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(p.returncode, 0, rest)
        self.assertIn("Stopping skerry", rest)

    def test_a_task_that_cannot_start_fails_alone_and_processors_are_built_once(self):
        logs = os.path.join(self.home, "logs")
        os.mkdir(logs)
        with open(os.path.join(logs, "app.log"), "w") as f:
            f.write("a\nb\nc\n")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        out = os.path.join(self.home, "out")
        path = "['%s/app\\.log$']" % logs
        self.write_config(
            "http: {port: %d}\n"
            "tasks:\n"
            "  - task_id: nodaemon\n"
            "    input: {paths: %s, processors: [{add_docker_metadata: {host: 'unix:///nonexistent/docker.sock'}}]}\n"
            "    output: {console: {}}\n"
            "  - task_id: good\n"
            "    input:\n"
            "      paths: %s\n"
            "      processors:\n"
            "        - add_cloud_metadata: {timeout: 50ms}\n"
            "        - dns: {type: reverse, nameservers: ['127.0.0.1:9'], fields: {nosuch: x}}\n"
            "    output: {file: {path: '%s', filename: events}}\n" % (port, path, path, out))
        err = open(os.path.join(self.home, "agent.err"), "w+")
        self.addCleanup(err.close)
        p = subprocess.Popen(self.args(), stdout=subprocess.DEVNULL, stderr=err, env=self.env)
        self.addCleanup(lambda: p.poll() is None and p.kill())

        def log():
            err.seek(0)
            return err.read()

        def wait_for(what, cond):
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and p.poll() is None:
                if cond():
                    return
                time.sleep(0.05)
            self.fail("%s did not happen:\n%s" % (what, log()[-4000:]))

        def events():
            try:
                with open(os.path.join(out, "events")) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []

        wait_for("the good task's events", lambda: len(events()) == 3)
        wait_for("the failed task's error", lambda: "Error creating input from config: error during connect" in log())
        wait_for("the cloud detection", lambda: "add_cloud_metadata: hosting provider type" in log())
        stats = None
        deadline = time.monotonic() + 30
        while stats is None and time.monotonic() < deadline:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/stats" % port, timeout=5) as r:
                    stats = json.loads(r.read())
            except OSError:
                time.sleep(0.05)
        self.assertIsNotNone(stats, log()[-3000:])
        # One build per processor: the good task's own.
        self.assertEqual(list(stats["processor"]["dns"]), ["1"])
        self.assertEqual(log().count("add_cloud_metadata: hosting provider type"), 1)
        self.assertNotIn("Exiting", log())
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0, log()[-3000:])

    def test_a_bad_global_processor_ends_the_start_up(self):
        self.write_config(
            "processors:\n  - nosuch_processor: {}\n"
            "tasks:\n  - {task_id: a, input: {type: log, paths: [/nonexistent/a.log]}, output: {console: {}}}\n")
        r = subprocess.run(self.args(), capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("Exiting: error initializing processors: ", r.stderr)

    def test_dry_run_flag_reaches_the_task_pipelines(self):
        self.write_config(
            "tasks:\n  - {task_id: a, input: {type: log, paths: [/nonexistent/a.log]}, output: {console: {}}}\n")
        for extra, want in ((["-N"], True), ([], False)):
            p = subprocess.Popen(self.args(*extra), stderr=subprocess.PIPE, text=True, env=self.env)
            seen = []
            deadline = time.monotonic() + 30
            try:
                while time.monotonic() < deadline:
                    line = p.stderr.readline()
                    if not line:
                        break
                    seen.append(line)
                    if "start task completed. Enabled : " in line:
                        break
                p.send_signal(signal.SIGTERM)
                p.communicate(timeout=30)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            text = "".join(seen)
            self.assertIn("start task completed", text)
            self.assertEqual("Dry run mode: no output is loaded and every event is dropped." in text, want, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
