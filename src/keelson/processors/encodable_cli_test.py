"""What processors make reaches the output: numbers no output can encode and
values nested deeper than the outputs take are refused where a processor
makes them, so the event is delivered with the failure instead of being lost
at the output; numbers a decoded list keeps are shipped as numbers."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_BIN"]

DEEP = "[" * 4000 + "]" * 4000


def dsl(program):
    return "dsl: {task_id: t, failure_log_key: failed, dsl: %s}" % json.dumps(program)


# task: (lines, processors)
TASKS = {
    "convert": (['{"a":"inf","b":"nan"}'],
                ["decode_json_fields: {fields: ['@raw'], target: ''}",
                 "convert: {fields: [{from: a, type: double}, {from: b, to: c, type: double}]}"]),
    "divide": (["x"], [dsl("e_set('b', 1.0 / 0)")]),
    "regex": (["x 1e999"], [dsl(r"e_regex('@raw', '(\S+) (\S+)', [{'w': 'string'}, {'f': 'float'}])")]),
    "csv": (["nan,2"], [dsl("e_csv('@raw', [{'f': 'double'}, {'g': 'int'}])")]),
    "script": (["x"], ["script: {lang: javascript, source: \"function process(e){ e.Put('z', 1/0) }\"}"]),
    "ejson": (['{"d":%s}' % DEEP, '{"ok":{"a":[1]}}'], [dsl("e_json('@raw', depth=1)")]),
    "arrays": ([json.dumps({"k": '[1,{"a":2},2.50,-0.5e3]'})],
               ["decode_json_fields: {fields: ['@raw'], target: ''}", "decode_json_fields: {fields: [k]}"]),
}


class EncodableTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-encodable-")
        self.addCleanup(shutil.rmtree, self.home, True)
        logs = os.path.join(self.home, "logs")
        self.out = os.path.join(self.home, "out")
        os.mkdir(logs)
        text = "logging: {level: info, to_stderr: true}\ntasks:\n"
        for task, (lines, processors) in TASKS.items():
            with open(os.path.join(logs, task + ".log"), "w", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in lines))
            text += ("  - task_id: %s\n"
                     "    input:\n"
                     "      type: log\n"
                     "      paths: ['%s/%s\\.log']\n"
                     "      processors:\n" % (task, logs, task))
            text += "".join("        - %s\n" % p for p in processors)
            text += "    output: {file: {path: '%s', filename: %s}}\n" % (self.out, task)
        with open(os.path.join(self.home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(text)
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")

    def shipped(self, task):
        try:
            with open(os.path.join(self.out, task), encoding="utf-8") as f:
                return [line for line in f.read().splitlines() if line]
        except FileNotFoundError:
            return []

    def run_agent(self):
        err_path = os.path.join(self.home, "agent.err")
        with open(err_path, "w+") as err:
            p = subprocess.Popen([BIN, "--path.home", self.home], stdout=subprocess.DEVNULL, stderr=err,
                                 env=self.env)
            try:
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and p.poll() is None:
                    if all(len(self.shipped(t)) >= len(lines) for t, (lines, _) in TASKS.items()):
                        break
                    time.sleep(0.1)
                p.send_signal(signal.SIGTERM)
                p.wait(timeout=60)
            finally:
                if p.poll() is None:
                    p.kill()
                    p.wait()
            err.seek(0)
            return err.read()

    def test_every_event_reaches_the_output(self):
        log = self.run_agent()
        for task, (lines, _) in TASKS.items():
            self.assertEqual(len(self.shipped(task)), len(lines), "%s\n%s" % (task, log[-4000:]))
        for lost in ("Failed to serialize", "Unable to encode", "nesting too deep", "unsupported float"):
            self.assertNotIn(lost, log)
        events = {t: [json.loads(line) for line in self.shipped(t)] for t in TASKS}

        conv, = events["convert"]
        self.assertEqual((conv["a"], conv["b"]), ("inf", "nan"), conv)
        self.assertNotIn("c", conv)
        for task, key in (("divide", "b"), ("regex", "f"), ("csv", "f")):
            ev, = events[task]
            self.assertNotIn(key, ev, ev)
            self.assertEqual(ev["failed"], TASKS[task][0][0], ev)
        scripted, = events["script"]
        self.assertEqual(scripted["tags"], ["_js_exception"], scripted)
        self.assertIn("non-finite number Infinity", scripted["error"]["message"])
        deep, ok = events["ejson"]
        self.assertNotIn("d", deep)
        self.assertIn("failed", deep)
        self.assertEqual(ok["ok"], {"a": [1]}, ok)

        self.assertIn('"k":[1,{"a":2},2.50,-0.5e3]', self.shipped("arrays")[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
