"""What inputs and processors make reaches the output: numbers no output can
encode and values nested deeper than the outputs take (dotted keys counted)
are refused where they are written, so the event is delivered with the
failure instead of being lost at the output, and the registry never passes a
line that was not shipped; numbers a decoded list keeps are shipped as
numbers. Settings holding such numbers are refused at start and by
`test config`. Every processor that writes at a target or path it is given
keeps the bound there, on log and syslog tasks, and a script's invalid dates
are refused as its non-finite numbers are."""

import base64
import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# No bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import agentrun  # noqa: E402

BIN = os.environ["SKERRY_BIN"]

DEEP = "[" * 4000 + "]" * 4000
# Dotted keys of 2100 and 600 segments: past the 512 levels a value may reach.
K2100 = ".".join(["k"] * 2100)
K600 = ".".join(["k"] * 600)
SEPARATOR = "json: {parse_type: separator, separator: ',', inner_keys: 'f,g', inner_data_type: 'float,int'}"


def run_until(home, done, timeout):
    return agentrun.run_until(BIN, home, done, timeout)


def registry_offsets(home, task):
    """The registry's offset per source file of a log task."""
    try:
        with open(os.path.join(home, "data", "registry", task, "data.json")) as f:
            return {s["source"]: s["offset"] for s in json.load(f)}
    except (OSError, ValueError):
        return {}


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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
        return registry_offsets(self.home, task)


def segments(n, head="k"):
    return ".".join([head] * n)


def nesting(v):
    """The deepest level of a decoded JSON value (a scalar in the event's
    fields is 1 deep), without recursion."""
    deepest, stack = 0, [(v, 0)]
    while stack:
        v, d = stack.pop()
        if isinstance(v, dict):
            stack.extend((e, d + 1) for e in v.values())
        elif isinstance(v, list):
            stack.extend((e, d + 1) for e in v)
        else:
            deepest = max(deepest, d)
            continue
        deepest = max(deepest, d + 1)
    return deepest


# Each line names the levels its target would reach with "lv": 512 is the
# bound, taken; 513 and 2101 (2100 segments for add_tags) are past it.
LEVELS = (512, 513, 2101)

# name: (the line's other fields, processor with "%s" for the target, the
# value's own levels, how a refusal shows: "quiet" leaves the event as it
# was, "message" sets error.message, "log" is the run's failure in the log,
# "failed" the pipeline language's failure key)
TARGETS = {
    "add_tags": ({}, "add_tags: {tags: [x], target: '%s'}", 1, "quiet"),
    "copy_fields": ({"a": 1}, "copy_fields: {fields: [{from: a, to: '%s'}]}", 0, "message"),
    "rename": ({"a": 1}, "rename: {fields: [{from: a, to: '%s'}]}", 0, "message"),
    "decode_json_fields": ({"j": '{"x":1}'}, "decode_json_fields: {fields: [j], target: '%s'}", 1, "log"),
    "decode_base64_field": ({"b": "eA=="}, "decode_base64_field: {field: {from: b, to: '%s'}}", 0, "message"),
    "decompress_gzip_field": ({"g": base64.b64encode(gzip.compress(b"x")).decode()},
                              "decompress_gzip_field: {field: {from: gz, to: '%s'}}", 0, "message"),
    "decode_csv_fields": ({"c": "x,y"}, "decode_csv_fields: {fields: {c: '%s'}}", 1, "log"),
    "convert": ({"a": 1}, "convert: {fields: [{from: a, to: '%s', type: string}]}", 0, "log"),
    "dissect": ({"s": "x"}, "dissect: {tokenizer: '%%{a}', field: s, target_prefix: '%s'}", 0, "log"),
    "timestamp": ({"ts": "2020-01-02"}, "timestamp: {field: ts, layout: '2006-01-02', target_field: '%s'}", 0, "log"),
    "community_id": ({"source": {"ip": "10.0.0.1", "port": 1}, "destination": {"ip": "10.0.0.2", "port": 2},
                      "network": {"transport": "tcp"}}, "community_id: {target: '%s'}", 0, "log"),
    "dsl": ({}, "dsl: {task_id: t, failure_log_key: failed, dsl: \"e_set('%s', 1)\"}", 0, "failed"),
}
PRELUDE = "decode_json_fields: {fields: ['@raw'], target: ''}"
# What a processor's source needs first.
BEFORE = {"decompress_gzip_field": ["decode_base64_field: {field: {from: g, to: gz}}"]}


def target_of(name, levels):
    """The target path of a line: its value lands at levels, counting the
    fields map and, for dissect, the key added below the prefix."""
    _, _, own, _ = TARGETS[name]
    return segments(levels - own - (1 if name == "dissect" else 0))


def script(body):
    return "script: {lang: javascript, source: \"function process(e){ %s }\"}" % body


class TargetDepthTest(unittest.TestCase):
    """Every processor that writes at a target or field path it is given, on
    a log task, and add_tags and copy_fields on a syslog task and into the
    metadata: a value that would nest past 512 levels is refused on the
    processor's failure path and the line is delivered; 512 levels are
    shipped as they are; the registry passes only what reached the output.
    A script's invalid dates are refused as non-finite numbers are."""

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-depth-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.logs = os.path.join(self.home, "logs")
        self.out = os.path.join(self.home, "out")
        os.mkdir(self.logs)
        self.lines = {}
        # A processor's failure is logged at debug level.
        text = "logging: {level: debug, selectors: [processors], to_stderr: true}\ntasks:\n"
        for name, (fields, processor, _, _) in TARGETS.items():
            blocks = ["{if: {equals: {lv: '%d'}}, then: [{%s}]}" % (levels, processor % target_of(name, levels))
                      for levels in LEVELS]
            self.lines[name] = [json.dumps(dict(fields, lv=str(levels))) for levels in LEVELS]
            text += self.task(name, [PRELUDE] + BEFORE.get(name, []) + blocks)
        # The line's lv names the levels of the key a script writes.
        for name, call in (("script", "e.Put(k, 1)"), ("scriptappend", "e.AppendTo(k, 'x')")):
            self.lines[name] = [json.dumps({"lv": str(levels)}) for levels in LEVELS]
            text += self.task(name, [PRELUDE, script("var k = 'k' + new Array(+e.Get('lv')).join('.k'); " + call)])
        self.lines["scriptdate"] = ["nan", "past", "ts", "ok"]
        text += self.task("scriptdate", [script(
            "var w = e.Get('@raw'); if (w === 'ts') { e.Put('@timestamp', new Date(NaN)); return; }"
            " e.Put('when', w === 'nan' ? new Date(NaN) : w === 'past' ? new Date(8.64e15) : new Date(0))")])
        self.lines["metadata"] = ["x"]
        text += self.task("metadata", ["add_tags: {tags: [x], target: '@metadata.%s'}" % segments(2100),
                                       "copy_fields: {fields: [{from: '@raw', to: '@metadata.%s'}]}" % segments(2100)])
        self.udp = free_port(socket.SOCK_DGRAM)
        text += ("  - task_id: syslog\n"
                 "    input:\n"
                 "      type: syslog\n"
                 "      format: auto\n"
                 "      protocol.udp: {host: '127.0.0.1:%d'}\n"
                 "      processors:\n"
                 "        - add_tags: {tags: [x], target: '%s'}\n"
                 "        - add_tags: {tags: [x], target: '%s'}\n"
                 "        - copy_fields: {fields: [{from: log.source.address, to: '%s'}]}\n"
                 "    output: {file: {path: '%s', filename: syslog}}\n"
                 % (self.udp, segments(2100), segments(511, "j"), segments(2100), self.out))
        with open(os.path.join(self.home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(text)

    def task(self, name, processors):
        with open(os.path.join(self.logs, name + ".log"), "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in self.lines[name]))
        return ("  - task_id: %s\n"
                "    input:\n"
                "      type: log\n"
                "      paths: ['%s/%s\\.log']\n"
                "      processors:\n" % (name, self.logs, name)
                + "".join("        - %s\n" % p for p in processors)
                + "    output: {file: {path: '%s', filename: %s}}\n" % (self.out, name))

    def shipped(self, task):
        try:
            with open(os.path.join(self.out, task), encoding="utf-8") as f:
                return [json.loads(line) for line in f.read().splitlines() if line]
        except (FileNotFoundError, ValueError):
            return []

    def offsets(self, task):
        return registry_offsets(self.home, task)

    def test_refused_where_written_and_every_line_delivered(self):
        last = [0.0]

        def done(log):
            # The syslog task listens once the agent is up: logger sends a
            # frame (RFC 5424 over UDP) each half second until one arrives.
            if "syslog" not in self.lines:
                if self.shipped("syslog"):
                    self.lines["syslog"] = ["hello"]
                elif time.monotonic() - last[0] > 0.5:
                    last[0] = time.monotonic()
                    subprocess.run(["logger", "--server", "127.0.0.1", "--port", str(self.udp), "--udp",
                                    "--rfc5424", "-t", "depth", "hello"], capture_output=True, timeout=10)
            return "syslog" in self.lines and all(len(self.shipped(t)) >= len(lines)
                                                  for t, lines in self.lines.items())

        log = run_until(self.home, done, 90)
        self.assertIn("syslog", self.lines, log[-3000:])
        for task, lines in self.lines.items():
            if task == "syslog":
                continue  # frames sent until one arrived; every one is checked below
            self.assertEqual(len(self.shipped(task)), len(lines), "%s\n%s" % (task, log[-3000:]))
            path = os.path.join(self.logs, task + ".log")
            self.assertEqual(self.offsets(task).get(path), os.path.getsize(path), task)
        for lost in ("Failed to serialize", "Unable to encode", "nesting too deep"):
            self.assertNotIn(lost, log)

        for name, (_, _, _, how) in TARGETS.items():
            for levels, ev in zip(LEVELS, self.shipped(name)):
                with self.subTest(processor=name, levels=levels):
                    self.assertEqual(ev["lv"], str(levels))
                    if levels == 512:
                        self.assertIn("k", ev)
                        self.assertEqual(nesting({k: v for k, v in ev.items() if k == "k"}), 512)
                        self.assertNotIn("error", ev)
                        continue
                    self.assertNotIn("k", ev)
                    if how == "message":
                        self.assertIn("nesting deeper than 512 levels", ev["error"]["message"])
                    elif how == "failed":
                        self.assertIn("failed", ev)
                    else:
                        self.assertNotIn("error", ev)
            if how == "log":
                # The chain's text names the block of 512 levels first.
                then = "then %s" % {"decode_csv_fields": "decode_csv_field"}.get(name, name)
                refusals = [line for line in log.splitlines() if "Fail to apply processor" in line
                            and then in line and line.endswith("...: nesting deeper than 512 levels")]
                self.assertEqual(len(refusals), 2, name)

        for task in ("script", "scriptappend"):
            taken, *refused = self.shipped(task)
            self.assertEqual(nesting({"k": taken["k"]}), 512, task)
            for ev in refused:
                self.assertNotIn("k", ev)
                self.assertEqual(ev["tags"], ["_js_exception"], ev)
                self.assertIn("nesting deeper than 512 levels", ev["error"]["message"])

        nan, past, ts, ok = self.shipped("scriptdate")
        for ev, text in ((nan, "cannot convert an invalid Date to an event value"),
                         (past, "cannot convert the Date +275760-09-13T00:00:00.000Z to an event value"),
                         (ts, "cannot convert an invalid Date to an event value")):
            self.assertNotIn("when", ev)
            self.assertEqual(ev["tags"], ["_js_exception"], ev)
            self.assertIn(text, ev["error"]["message"])
        # The event's own time stays; a valid Date is written as it is.
        self.assertNotEqual(ts["@timestamp"], "1970-01-01T00:00:00.000Z")
        self.assertEqual(ok["when"], "1970-01-01T00:00:00.000Z")
        self.assertNotIn("tags", ok)

        meta, = self.shipped("metadata")
        self.assertNotIn("@metadata", meta)
        self.assertIn("nesting deeper than 512 levels", meta["error"]["message"])

        for frame in self.shipped("syslog"):
            self.assertNotIn("k", frame)
            self.assertEqual(nesting({"j": frame["j"]}), 512)
            self.assertIn("nesting deeper than 512 levels", frame["error"]["message"])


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
            with self.subTest(case=name):
                agentrun.check_refused(self, BIN, home, text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
