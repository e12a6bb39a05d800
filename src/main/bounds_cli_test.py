"""The built agent given hostile or careless input: configurations past every bound, file names that are not
UTF-8, and umasks that would widen or narrow what it creates."""

import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
TASK = "tasks:\n  - {task_id: t1, input: {type: log, paths: [/nonexistent/a.log]}, output: {console: {}}}\n"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Base(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-bounds-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def start(self, *args, umask=None):
        """The agent with its log on standard error in a file."""
        err = open(self.path("agent.err"), "wb")
        self.addCleanup(err.close)
        preexec = (lambda: os.umask(umask)) if umask is not None else None
        p = subprocess.Popen([BIN, "-path.home", self.home, "-e", *args], stdout=subprocess.DEVNULL, stderr=err,
                             env=self.env, stdin=subprocess.DEVNULL, preexec_fn=preexec)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def log(self):
        with open(self.path("agent.err"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, p, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            if p.poll() is not None:
                break
            time.sleep(0.05)
        self.fail("no %r in:\n%s" % (text, self.log()[-3000:]))

    def stop(self, p):
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0, self.log()[-3000:])


class HostileConfigurationTest(Base):
    """Each configuration ends the start-up with its error, or the agent stays up and reports it; no signal ends it."""

    def cases(self):
        chain = "name: '${a0}'\n" + "".join("a%d: '${a%d}'\n" % (i, i + 1) for i in range(30000)) + "a30000: x\n"
        dotted = lambda n: "? " + ".".join(["a"] * n) + "\n: 1\n"
        pattern = "\\\\pL{1000}" * 400  # 3.6 KB once the YAML escapes are read
        return [
            ("reference chain", chain + TASK, "reference chain longer than 64 links accessing 'name'"),
            ("dotted key", dotted(30000) + TASK, "nesting deeper than 256 levels accessing 'a.a.a.a"),
            ("longer dotted key", dotted(50000) + TASK, "nesting deeper than 256 levels accessing 'a.a.a.a"),
            ("boolean-word key", "output:\n  console:\n    y: 1\n" + TASK,
             "(assert) string key required when merging into 'map[interface {}]interface {}' accessing "
             "'output.console'"),
            ("counted repeats in a condition",
             "processors:\n  - add_fields:\n      when.regexp.message: \"%s\"\n      fields: {a: 1}\n" % pattern + TASK,
             "error parsing regexp: pattern too large - compile failed"),
        ]

    def test_configurations_past_the_bounds_end_with_their_error(self):
        for what, text, want in self.cases():
            with self.subTest(what):
                config = self.write("hostile.yml", text)
                p = self.start("-c", config, "run")
                rc = p.wait(timeout=120)
                log = self.log()
                self.assertEqual(rc, 1, log[-3000:])
                self.assertIn("Exiting: ", log)
                self.assertIn(want, log)
                if "pattern too large" not in want:
                    self.assertIn("(source:'%s')" % config, log)

    def test_a_boolean_word_key_names_its_file_and_line(self):
        config = self.write("hostile.yml", "output:\n  console:\n    pretty: true\n    y: 1\n" + TASK)
        r = subprocess.run([BIN, "-path.home", self.home, "-c", config, "test", "config"], capture_output=True,
                           text=True, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("Exiting: error loading config file: (assert) string key required when merging into "
                      "'map[interface {}]interface {}' accessing 'output.console' (source:'%s') at line 4, column 5"
                      % config, r.stderr)

    def test_a_task_with_a_pattern_too_large_is_refused_at_start(self):
        pattern = "\\\\pL{1000}" * 400
        config = self.write("hostile.yml",
                            "tasks:\n  - {task_id: t1, input: {type: log, paths: [/nonexistent/a.log], "
                            "exclude_files: [\"%s\"]}, output: {console: {}}}\n" % pattern)
        text = ("error parsing regexp: pattern too large - compile failed accessing 'exclude_files.0' (source:'%s')"
                % config)
        r = subprocess.run([BIN, "-path.home", self.home, "-c", config, "test", "config"], capture_output=True,
                           text=True, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr[-2000:])
        self.assertIn("Exiting: input of task t1: " + text, r.stderr)
        # The task fails its start; the agent stays up.
        p = self.start("-c", config, "run")
        self.wait_log(p, "Error creating input from config: " + text)
        self.wait_log(p, "start task completed. Enabled : 0")
        self.wait_log(p, "but this is not a service. No action necessary")
        self.stop(p)

    def test_a_dotted_flag_past_the_bound_is_a_usage_error(self):
        config = self.write("skerry.yml", TASK)
        r = subprocess.run([BIN, "-path.home", self.home, "-c", config, "-E", ".".join(["a"] * 30000) + "=1", "run"],
                           capture_output=True, text=True, env=self.env, timeout=60)
        self.assertEqual(r.returncode, 2, r.stderr[-2000:])
        self.assertIn("for -E flag: nesting deeper than 256 levels accessing 'a.a.a.a", r.stderr)
        self.assertIn("(source:'command line flag')", r.stderr)


class JSONLogTest(Base):
    def test_lines_about_a_file_name_that_is_not_utf8_read_back_as_json(self):
        logs = self.path("logs")
        os.mkdir(logs)
        name = os.fsencode(logs) + b"/\xe9t\xe9.log"
        with open(name, "wb") as f:
            f.write(b"one line\n")
        config = self.write("skerry.yml",
                            "logging.json: true\ntasks:\n  - {task_id: t1, input: {type: log, paths: ['%s/.*\\.log'],"
                            " scan_frequency: 1s}, output: {console: {}}}\n" % logs)
        p = self.start("-c", config, "run")
        self.wait_log(p, "Harvester started for file: ")
        self.stop(p)
        with open(self.path("agent.err"), "rb") as f:
            lines = [l for l in f.read().split(b"\n") if l.startswith(b"{")]
        # The system's own interpreter, as any reader of the log would use.
        reader = ("import json, sys\n"
                  "for line in sys.stdin.buffer:\n"
                  "    print(json.loads(line.decode('utf-8'))['message'])\n")
        r = subprocess.run(["/usr/bin/python3", "-c", reader], input=b"\n".join(lines), capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8", "replace"))
        messages = r.stdout.decode("utf-8").split("\n")
        self.assertIn("Harvester started for file: %s/\ufffdt\ufffd" % logs, "\n".join(messages))


class ModesTest(Base):
    """What the agent creates has the mode configured or specified, within 0750 and 0640, whatever the umask."""

    def run_agent(self, umask):
        logs = self.path("logs")
        os.makedirs(logs, exist_ok=True)
        with open(os.path.join(logs, "a.log"), "w") as f:
            f.write("one line\n")
        self.env["SKERRY_INSTALL_DIR"] = self.path("install", "deep", "dir")
        out = self.path("out", "sub")
        config = self.write("skerry.yml",
                            "tasks:\n  - task_id: t1\n    input: {type: log, paths: ['%s/a\\.log'], scan_frequency: 1s}\n"
                            "    output: {file: {path: %s, filename: events, permissions: 0644}}\n" % (logs, out))
        p = self.start("-c", config, "-path.data", self.path("state", "deep", "data"), "run", umask=umask)
        self.wait_log(p, "Harvester started for file: ")
        deadline = time.monotonic() + 30
        while not os.path.exists(os.path.join(out, "events")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.stop(p)
        return out

    def check(self, umask):
        out = self.run_agent(umask)
        for d in (self.path("install"), self.path("install", "deep"), self.path("install", "deep", "dir"),
                  self.path("state"), self.path("state", "deep"), self.path("state", "deep", "data"),
                  self.path("out"), out):
            self.assertEqual(oct(mode(d)), oct(0o750), "%s under umask %o" % (d, umask))
        self.assertEqual(oct(mode(os.path.join(out, "events"))), oct(0o640), "under umask %o" % umask)
        self.assertIn("permissions=-rw-r-----", self.log())

        export = self.path("export", "deep")
        r = subprocess.run([BIN, "-path.home", self.home, "-c", self.path("skerry.yml"), "export", "ilm-policy",
                            "--dir", export], capture_output=True, text=True, env=self.env, timeout=60,
                           preexec_fn=lambda: os.umask(umask))
        self.assertEqual(r.returncode, 0, r.stderr)
        for d in (self.path("export"), export, os.path.join(export, "policy")):
            self.assertEqual(oct(mode(d)), oct(0o750), "%s under umask %o" % (d, umask))
        self.assertEqual(mode(os.path.join(export, "policy", "skerry-1.1.1.json")) & 0o027, 0)

    def test_umask_000(self):
        self.check(0o000)

    def test_umask_077(self):
        self.check(0o077)


if __name__ == "__main__":
    unittest.main()
