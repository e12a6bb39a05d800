"""What inputs and processors make reaches the output: numbers no output can
encode and values nested deeper than the outputs take (dotted keys counted)
are refused where they are written, so the event is delivered with the
failure instead of being lost at the output, and the registry never passes a
line that was not shipped; numbers a decoded list keeps are shipped as
numbers. Settings holding such numbers are refused at start and by
`test config`."""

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
# Dotted keys of 2100 and 600 segments: past the 512 levels a value may reach.
K2100 = ".".join(["k"] * 2100)
K600 = ".".join(["k"] * 600)
SEPARATOR = "json: {parse_type: separator, separator: ',', inner_keys: 'f,g', inner_data_type: 'float,int'}"


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


def run_until(home, done, timeout):
    """Runs the agent until done(its log so far) holds, it exits, or timeout
    seconds pass; stops it and gives its log."""
    with open(os.path.join(home, "agent.err"), "w+") as err:
        p = subprocess.Popen([BIN, "-e", "--path.home", home], stdout=subprocess.DEVNULL, stderr=err,
                             stdin=subprocess.DEVNULL, env=agent_env(home))
        try:
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and p.poll() is None:
                err.seek(0)
                if done(err.read()):
                    break
                time.sleep(0.05)
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        err.seek(0)
        return err.read()


def dsl(program):
    return "dsl: {task_id: t, failure_log_key: failed, dsl: %s}" % json.dumps(program)


# task: (lines, processors[, input settings])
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
    "separator": (["1,2", "inf,3", "nan,4", "6,7"], [], [SEPARATOR]),
    "dotted": (['{"%s":1}' % K2100, '{"%s":1}' % K600, '{"ok.a":1}'], [dsl("e_json('@raw')")]),
    "eset": (["x"], [dsl("e_set('%s', 1)" % K600)]),
    "rename": (['{"a":1}'], ["decode_json_fields: {fields: ['@raw'], target: ''}",
                             "rename: {fields: [{from: a, to: '%s'}]}" % K2100]),
    "scriptput": (["x"], ["script: {lang: javascript, source: \"function process(e){ "
                          "e.Put('k' + new Array(2100).join('.k'), 1) }\"}"]),
}


class EncodableTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-encodable-")
        self.addCleanup(shutil.rmtree, self.home, True)
        logs = os.path.join(self.home, "logs")
        self.out = os.path.join(self.home, "out")
        os.mkdir(logs)
        text = "logging: {level: info, to_stderr: true}\ntasks:\n"
        self.logs = logs
        for task, (lines, processors, *settings) in TASKS.items():
            with open(os.path.join(logs, task + ".log"), "w", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in lines))
            text += ("  - task_id: %s\n"
                     "    input:\n"
                     "      type: log\n"
                     "      paths: ['%s/%s\\.log']\n" % (task, logs, task))
            text += "".join("      %s\n" % s for s in (settings[0] if settings else []))
            if processors:
                text += "      processors:\n"
            text += "".join("        - %s\n" % p for p in processors)
            text += "    output: {file: {path: '%s', filename: %s}}\n" % (self.out, task)
        with open(os.path.join(self.home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(text)

    def shipped(self, task):
        try:
            with open(os.path.join(self.out, task), encoding="utf-8") as f:
                return [line for line in f.read().splitlines() if line]
        except FileNotFoundError:
            return []

    def run_agent(self):
        return run_until(self.home, lambda _: all(len(self.shipped(t)) >= len(lines)
                                                  for t, (lines, *_) in TASKS.items()), 60)

    def test_every_event_reaches_the_output(self):
        log = self.run_agent()
        for task, (lines, *_) in TASKS.items():
            self.assertEqual(len(self.shipped(task)), len(lines), "%s\n%s" % (task, log[-4000:]))
            path = os.path.join(self.logs, task + ".log")
            self.assertEqual(self.offsets(task).get(path), os.path.getsize(path), task)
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

        # A float column's "inf" and "nan" are the field's failed conversion.
        self.assertEqual([{k: e.get(k) for k in ("f", "g") if k in e} for e in events["separator"]],
                         [{"f": 1, "g": 2}, {"g": 3}, {"g": 4}, {"f": 6, "g": 7}])
        self.assertIn("Separator convert field failed: inf, type-float", log)
        self.assertIn("Separator convert field failed: nan, type-float", log)
        # Keys past the bound fail the statement, the put or the script.
        too_deep, past_bound, ok = events["dotted"]
        for ev in (too_deep, past_bound):
            self.assertNotIn("k", ev)
            self.assertIn("failed", ev)
        self.assertEqual(ok["ok"], {"a": 1}, ok)
        eset, = events["eset"]
        self.assertNotIn("k", eset)
        self.assertEqual(eset["failed"], "x")
        renamed, = events["rename"]
        self.assertEqual(renamed["a"], 1)
        self.assertNotIn("k", renamed)
        self.assertIn("nesting deeper than 512 levels", renamed["error"]["message"])
        scripted, = events["scriptput"]
        self.assertEqual(scripted["tags"], ["_js_exception"], scripted)
        self.assertIn("nesting deeper than 512 levels", scripted["error"]["message"])

    def offsets(self, task):
        try:
            with open(os.path.join(self.home, "data", "registry", task, "data.json")) as f:
                return {s["source"]: s["offset"] for s in json.load(f)}
        except (OSError, ValueError):
            return {}


class RefusedFieldsTest(unittest.TestCase):
    """`fields` holding a number no output encodes, on an input or at the
    root, is refused as add_fields is: by `test config` (exit 1) and at
    start, naming the setting."""

    CASES = (
        ("input", "", "      fields: {x: .inf}\n", "fields.x: +Inf is not a finite number"),
        ("root", "fields: {env: prod, rate: {a: [1, .nan]}}\n", "", "fields.rate.a.1: NaN is not a finite number"),
        ("add_fields", "", "      processors: [{add_fields: {fields: {x: -.inf}}}]\n",
         "fields.x: -Inf is not a finite number"),
    )

    def test_test_config_and_run_refuse_naming_the_setting(self):
        home = tempfile.mkdtemp(prefix="skerry-encodable-")
        self.addCleanup(shutil.rmtree, home, True)
        for name, root, input_extra, text in self.CASES:
            with open(os.path.join(home, "skerry.yml"), "w", encoding="utf-8") as f:
                f.write("%stasks:\n"
                        "  - task_id: t\n"
                        "    input:\n"
                        "      type: log\n"
                        "      paths: ['%s/none\\.log']\n"
                        "%s"
                        "    output: {file: {path: '%s/out', filename: t}}\n" % (root, home, input_extra, home))
            with self.subTest(case=name, command="test config"):
                r = subprocess.run([BIN, "-e", "--path.home", home, "test", "config"], capture_output=True,
                                   text=True, env=agent_env(home), stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr[-3000:])
                self.assertIn(text, r.stderr)
                self.assertNotIn("Config OK", r.stdout)
            with self.subTest(case=name, command="run"):
                # The start refuses the task (or the agent, for the root's
                # settings) with the same text.
                self.assertIn(text, run_until(home, lambda log: text in log, 30))


if __name__ == "__main__":
    unittest.main(verbosity=2)
