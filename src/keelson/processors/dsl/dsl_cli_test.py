"""The dsl processor in the built agent: a log task whose input runs a
pipeline-language program on every line, printed by the console output."""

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

PROGRAM = "e_set('a', 1)\ne_if(v('a') == 1, e_set('b', 'x'))\ne_drop_fields('@raw')"
FAILING = "e_set('a', 1)\ne_rename('nope', 'x')\ne_set('c', 3)"


def yaml_text(s):
    return json.dumps(s)  # a JSON string is a YAML double-quoted scalar


class Agent:
    def __init__(self, test, home):
        self.events = []
        self.lock = threading.Lock()
        self.err = open(os.path.join(home, "agent.err"), "w+")
        test.addCleanup(self.err.close)
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        env.pop("KRO_CONTAINER_TAG", None)
        env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
        self.home, self.env = home, env
        self.proc = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.PIPE, stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def wait_for(self, pred, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return True
            if self.proc.poll() is not None:
                return pred()
            time.sleep(0.05)
        return False

    def got(self):
        with self.lock:
            return list(self.events)

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(timeout=10)
            self.proc.stdout.close()
        return code


class DslProcessorTest(unittest.TestCase):
    def start(self, dsl_settings, lines):
        home = tempfile.mkdtemp(prefix="skerry-dsl-")
        self.addCleanup(shutil.rmtree, home, True)
        logs = os.path.join(home, "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "app.log"), "w") as f:
            f.write("".join(line + "\n" for line in lines))
        settings = ", ".join("%s: %s" % (k, yaml_text(v) if isinstance(v, str) else json.dumps(v))
                             for k, v in dsl_settings.items())
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t1\n"
                    "    input:\n"
                    "      type: log\n"
                    "      paths: ['%s/app.log']\n"
                    "      scan_frequency: 200ms\n"
                    "      processors:\n"
                    "        - dsl: {task_id: t1, %s}\n"
                    "    output: {console: {}}\n" % (logs, settings))
        agent = Agent(self, home)
        self.addCleanup(agent.stop)
        return agent

    def test_program_sets_fields_and_drops_the_raw_text(self):
        agent = self.start({"dsl": PROGRAM}, ["one", "two"])
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 2), agent.log()[-3000:])
        for ev in agent.got():
            self.assertEqual(ev.get("a"), 1, ev)
            self.assertEqual(ev.get("b"), "x", ev)
            self.assertNotIn("@raw", ev)
        self.assertIn("parse dsl with optimized success with config: {t1 " + PROGRAM, agent.log())
        self.assertEqual(agent.stop(), 0, agent.log()[-3000:])

    def test_drop_is_silent(self):
        agent = self.start({"dsl": "e_drop(v('@raw') == 'drop me')\ne_set('seen', true)"},
                           ["drop me", "keep", "drop me", "last"])
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 2), agent.log()[-3000:])
        time.sleep(0.5)
        self.assertEqual([ev["@raw"] for ev in agent.got()], ["keep", "last"])
        self.assertTrue(all(ev.get("seen") is True for ev in agent.got()))
        self.assertEqual(agent.stop(), 0)
        self.assertNotIn("Failed to publish event", agent.log())

    def test_a_failing_statement_keeps_earlier_fields_and_saves_the_raw_text(self):
        agent = self.start({"dsl": FAILING, "failure_log_key": "err"}, ["broken line"])
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 1), agent.log()[-3000:])
        ev = agent.got()[0]
        self.assertEqual(ev.get("a"), 1, ev)
        self.assertEqual(ev.get("err"), "broken line", ev)
        self.assertNotIn("@raw", ev)
        self.assertNotIn("c", ev)
        self.assertEqual(agent.stop(), 0)

    def test_discard_on_failure_drops_the_event(self):
        agent = self.start({"dsl": FAILING, "discard_on_failure": True}, ["a", "b"])
        self.assertTrue(agent.wait_for(lambda: agent.log().count("Failed to publish event: ") >= 2),
                        agent.log()[-3000:])
        time.sleep(0.3)
        self.assertEqual(agent.got(), [])
        self.assertEqual(agent.stop(), 0)

    def test_a_bad_program_fails_its_task_and_the_configuration_test(self):
        agent = self.start({"dsl": "e_set('a', 1)\ne_set('b',"}, ["line"])
        want = "parse dsl failed with dsl: e_set('b',, error: invalid argument syntax error at position 11"
        # The task does not start; the agent stays up.
        self.assertTrue(agent.wait_for(lambda: "Error creating input from config: " + want in agent.log()),
                        agent.log()[-3000:])
        log = agent.log()
        self.assertIn("parse dsl with optimized error with config: {t1 e_set('a', 1)\ne_set('b', @raw false true  \n}, "
                      "error: " + want, log)
        self.assertIsNone(agent.proc.poll(), log[-3000:])
        self.assertEqual(agent.stop(), 0, agent.log()[-3000:])
        self.assertEqual(agent.got(), [])
        r = subprocess.run([BIN, "--path.home", agent.home, "test", "config"], capture_output=True, text=True,
                           env=agent.env, stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("Exiting: input of task t1: " + want, r.stderr)


if __name__ == "__main__":
    unittest.main()
