"""The file output in the built agent: its file, or the file's directory,
removed while lines flow. The output notices before it acknowledges the
next batch, makes the file (and directory) anew and writes the batch there,
so every line that did not reach the removed file before it went is in the
new one."""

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


class Run:
    def __init__(self, test):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="skerry-fileout-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.app = os.path.join(self.dir, "app.log")
        self.out = os.path.join(self.dir, "out")
        open(self.app, "w").close()
        with open(os.path.join(self.dir, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input: {type: log, paths: ['%s'], scan_frequency: 100ms, backoff: 5ms, max_backoff: 20ms}\n"
                    "    output: {file: {path: '%s', filename: out, rotate_every_kb: 1048576}}\n"
                    % (self.app, self.out))
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        env["SKERRY_INSTALL_DIR"] = os.path.join(self.dir, "install")
        self.err = open(os.path.join(self.dir, "agent.err"), "w+")
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen([BIN, "--path.home", self.dir], stdout=subprocess.DEVNULL, stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=env)
        test.addCleanup(self.kill)
        self.n = 0
        self.stopped = threading.Event()
        self.writer = threading.Thread(target=self.write, daemon=True)
        self.writer.start()

    def write(self):
        with open(self.app, "a") as f:
            while not self.stopped.is_set():
                for _ in range(50):
                    f.write("line-%07d\n" % self.n)
                    self.n += 1
                f.flush()
                time.sleep(0.002)

    def log(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def output(self):
        lines = set()
        if os.path.isdir(self.out):
            for name in os.listdir(self.out):
                with open(os.path.join(self.out, name)) as f:
                    lines.update(json.loads(l)["@raw"] for l in f if l.strip())
        return lines

    def wait(self, what, pred, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.05)
        self.test.fail("%s; agent log:\n%s" % (what, self.log()[-3000:]))


class RemovedTest(unittest.TestCase):
    def check(self, remove):
        run = Run(self)
        out = os.path.join(run.out, "out")
        run.wait("lines in the output", lambda: len(run.output()) > 2000)
        # What the removed file held when it went; whatever reaches it later
        # is lost with it unless written again.
        with open(out) as removed:
            remove(run)
            held = os.fstat(removed.fileno()).st_size
            run.wait("lines after the removal", lambda: os.path.exists(out) and len(run.output()) > 2000)
            time.sleep(1)
            run.stopped.set()
            run.writer.join()
            before = set(json.loads(l)["@raw"] for l in removed.read(held).splitlines())
            # Lines the agent wrote into the removed file after it went.
            late = removed.read().splitlines()
        want = set("line-%07d" % i for i in range(run.n))
        run.wait("every line in the output", lambda: want <= before | run.output())
        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(run.proc.wait(timeout=60), 0, run.log()[-3000:])
        self.assertEqual(sorted(want - before - run.output())[:5], [])
        self.assertIn("The file %s was removed while it was written to: it is made anew" % out, run.log())
        print("%s: %d lines, %d in the removed file when it went, %d written to it after" % (
            self._testMethodName, run.n, len(before), len(late)))

    def test_file_removed(self):
        self.check(lambda run: os.remove(os.path.join(run.out, "out")))

    def test_directory_removed(self):
        self.check(lambda run: shutil.rmtree(run.out))


if __name__ == "__main__":
    unittest.main()
