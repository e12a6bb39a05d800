"""The event's time and metadata through the built agent: whatever route a
user names to write "@timestamp" (a line's JSON, decode_json_fields, rename,
copy_fields, a script, the pipeline language), the file, console and Redis
outputs write one "@timestamp" member, the event's time, taken from the line
where the route takes it; settings that would put a fixed "@timestamp" at the
event's root are refused by `test config` and at start. The time holds no
keys: a write below it takes its processor's failure path with the line's
values kept, and a processor setting that can only write there is refused by
`test config` and at start. What a script writes into the metadata is seen by
the next processor, and the registry never passes a line that was not
shipped."""

import calendar
import collections
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# No bytecode left in the source tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "testing"))
import agentrun  # noqa: E402

BIN = os.environ["SKERRY_BIN"]

LINE = '{"@timestamp":"2020-01-01T00:00:00Z","m":"a"}'
BAD = '{"@timestamp":"yesterday","m":"a"}'
META = '{"@timestamp":"2020-01-01T00:00:00Z","@metadata":{"n":1},"m":"a"}'
TS = '{"ts":"2021-02-03T04:05:06Z","m":"a"}'
DECODE = "decode_json_fields: {fields: ['@raw'], target: '', overwrite_keys: %s}"
TAKEN = "2020-01-01T00:00:00.000Z"


def script(body):
    return "script: {lang: javascript, source: %s}" % json.dumps("function process(e){ %s }" % body)


def dsl(program):
    return "dsl: {task_id: t, failure_log_key: failed, dsl: %s}" % json.dumps(program)


# route: (line, input settings, processors, time the event must carry, or
# None for the time the line was read, and what else the event holds).
ROUTES = {
    "json_overwrite": (LINE, ["json: {overwrite_keys: true, keep_original: true}"], [], TAKEN,
                       {"m": "a", "@raw": LINE}),
    "json_keep": (LINE, ["json: {overwrite_keys: false, keep_original: true}"], [], None, {"m": "a", "@raw": LINE}),
    "json_unparsable": (BAD, ["json: {overwrite_keys: true, keep_original: true}"], [], None, {
        "error": {"message": "@timestamp not overwritten (parse error on yesterday)", "type": "json"}, "@raw": BAD}),
    "json_metadata": (META, ["json: {overwrite_keys: true}"],
                      ["copy_fields: {fields: [{from: '@metadata.n', to: num}]}"], TAKEN, {"num": 1, "m": "a"}),
    "decode_overwrite": (LINE, [], [DECODE % "true"], TAKEN, {"m": "a"}),
    "decode_keep": (LINE, [], [DECODE % "false"], None, {"m": "a"}),
    # A text is no time: the rename fails and gives the field back.
    "rename": (TS, [], [DECODE % "false", "rename: {fields: [{from: ts, to: '@timestamp'}]}"], None,
               {"ts": "2021-02-03T04:05:06Z"}),
    "copy_time": (TS, [], [DECODE % "false",
                           "timestamp: {field: ts, target_field: t, layout: '2006-01-02T15:04:05Z07:00'}",
                           "copy_fields: {fields: [{from: t, to: '@timestamp'}]}"], "2021-02-03T04:05:06.000Z",
                  {"t": "2021-02-03T04:05:06.000Z"}),
    "script_put": (LINE, [], [script("e.Put('@timestamp', new Date(Date.UTC(2022, 0, 2)))")],
                   "2022-01-02T00:00:00.000Z", {}),
    "script_view": (LINE, [], [script("e.fields['@timestamp'] = new Date(Date.UTC(2023, 0, 2))")],
                    "2023-01-02T00:00:00.000Z", {}),
    "script_text": (LINE, [], [script("e.fields['@timestamp'] = 'soon'")], None, {"tags": ["_js_exception"]}),
    "dsl_fill": (LINE, [], [dsl("e_json('@raw')")], None, {"m": "a"}),
    "dsl_overwrite": (LINE, [], [dsl("e_json('@raw', mode='overwrite')")], None, {"failed": LINE}),
}

NO_KEYS = "@timestamp is the event's time and holds no keys"
KV = '{"m":"@timestamp.x=1"}'
DECODED = DECODE % "false"

# Writes below "@timestamp" that only the event's run can tell, each on its
# processor's failure path: what the event holds (the line's "m" kept), the
# failure, and where it shows: the event's error.message, or a debug line of
# the failed processor holding the marker.
Below = collections.namedtuple("Below", "line processors holds failure shown_by")
BELOW = {
    "below_dissect": Below(LINE, [DECODED, "dissect: {tokenizer: '%{@timestamp.x}', field: m, target_prefix: ''}"],
                         {"m": "a"}, NO_KEYS, "dissect=%{@timestamp.x}"),
    "below_e_set": Below(LINE, [dsl("e_json('@raw')\ne_set('@timestamp.x', 1)")], {"m": "a", "failed": LINE}, NO_KEYS,
                     "e_set('@timestamp.x', 1)"),
    "below_e_rename_m": Below(LINE, [dsl("e_json('@raw')\ne_rename('m', '@timestamp.x')")], {"m": "a", "failed": LINE},
                        NO_KEYS, "e_rename('m', '@timestamp.x')"),
    "below_e_regex": Below(LINE, [dsl("e_json('@raw')\ne_regex('m', '(\\w+)', [{'@timestamp.x': 'string'}])")],
                       {"m": "a", "failed": LINE}, NO_KEYS, "e_regex('m'"),
    "below_e_kv": Below(KV, [dsl("e_json('@raw')\ne_kv('m', '([@\\w.]+)=(\\w+)', 1, 2)")],
                    {"m": "@timestamp.x=1", "failed": KV}, NO_KEYS, "e_kv('m'"),
    "below_e_csv": Below(LINE, [dsl("e_json('@raw')\ne_csv('m', [{'@timestamp.x': 'string'}])")],
                     {"m": "a", "failed": LINE}, NO_KEYS, "e_csv('m'"),
    "below_e_dict_map": Below(LINE, [dsl("e_json('@raw')\ne_dict_map({'a': 'b'}, 'm', '@timestamp.x')")],
                          {"m": "a", "failed": LINE}, NO_KEYS, "e_dict_map("),
    "below_put": Below(LINE, [DECODED, script("e.Put('@timestamp.x', 1)")], {"m": "a", "tags": ["_js_exception"]},
                        NO_KEYS, "error.message"),
    "below_append": Below(LINE, [DECODED, script("e.AppendTo('@timestamp.x', 'v')")],
                           {"m": "a", "tags": ["_js_exception"]}, NO_KEYS, "error.message"),
    "below_append_time": Below(LINE, [DECODED, script("e.AppendTo('@timestamp', 'v')")],
                                {"m": "a", "tags": ["_js_exception"]}, "value is no timestamp", "error.message"),
}
BELOW_VIA = ("file", "redis")

# task: (lines, processors, "num" of each event): a script's metadata writes,
# seen by copy_fields.
METADATA = {
    "meta_put": (["x", "y"], [script("e.Put('@metadata.n', 2)")], [2, 2]),
    "meta_whole": (["x"], [script("e.Put('@metadata', {n: 3})")], [3]),
    "meta_view": (["x"], [script("e.Get('@metadata').n = 4")], [4]),
}
COPY_N = "copy_fields: {fields: [{from: '@metadata.n', to: num}]}"


def members(text):
    """The object of a JSON text with the number of times each key came."""
    seen = {}

    def pairs(items):
        for k, _ in items:
            seen[k] = seen.get(k, 0) + 1
        return dict(items)

    return json.loads(text, object_pairs_hook=pairs), seen


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Redis:
    """A redis-server of its own on a loopback port."""

    def __init__(self, cleanups, home):
        self.port = free_port()
        self.proc = subprocess.Popen(["redis-server", "--bind", "127.0.0.1", "--port", str(self.port), "--save", "",
                                      "--appendonly", "no", "--dir", home], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        cleanups(self.stop)
        deadline = time.monotonic() + 20
        while self.cli("PING") != "PONG":
            if time.monotonic() > deadline:
                raise AssertionError("redis-server did not start")
            time.sleep(0.05)

    def cli(self, *args):
        r = subprocess.run(["redis-cli", "-p", str(self.port), *args], capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def items(self, key):
        r = subprocess.run(["redis-cli", "-p", str(self.port), "--raw", "LRANGE", key, "0", "-1"],
                           capture_output=True, text=True, timeout=10)
        # One compact JSON document per element, so one per line.
        return [line for line in r.stdout.splitlines() if line]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class EventKeysTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="skerry-eventkeys-")
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.logs = os.path.join(cls.home, "logs")
        cls.out = os.path.join(cls.home, "out")
        os.mkdir(cls.logs)
        cls.redis = Redis(cls.addClassCleanup, cls.home)
        tasks = []  # (task, lines, settings, processors, output)
        for route, (line, settings, processors, *_) in ROUTES.items():
            for via in ("file", "console", "redis"):
                tasks.append(("%s_%s" % (route, via), [line], settings, processors, via))
        for task, (lines, processors, _) in METADATA.items():
            tasks.append((task, lines, [], processors + [COPY_N], "file"))
        for route, below in BELOW.items():
            for via in BELOW_VIA:
                tasks.append(("%s_%s" % (route, via), [below.line], [], below.processors, via))
        cls.tasks = tasks
        # The failures of processors that only return them show in the
        # processors' debug lines.
        text = "logging: {level: debug, selectors: [processors], to_stderr: true}\ntasks:\n"
        for task, lines, settings, processors, via in tasks:
            with open(os.path.join(cls.logs, task + ".log"), "w", encoding="utf-8") as f:
                f.write("".join(line + "\n" for line in lines))
            text += ("  - task_id: %s\n"
                     "    input:\n"
                     "      type: log\n"
                     "      paths: ['%s/%s\\.log']\n"
                     "      scan_frequency: 200ms\n" % (task, cls.logs, task))
            # Tells the console's lines apart; under "fields", away from the
            # routes.
            text += "      fields: {task: %s}\n" % task
            text += "".join("      %s\n" % s for s in settings)
            if processors:
                text += "      processors:\n" + "".join("        - %s\n" % p for p in processors)
            if via == "file":
                text += "    output: {file: {path: '%s', filename: %s}}\n" % (cls.out, task)
            elif via == "console":
                text += "    output: {console: {}}\n"
            else:
                text += "    output: {redis: {hosts: ['127.0.0.1:%d'], key: %s}}\n" % (cls.redis.port, task)
        with open(os.path.join(cls.home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(text)
        cls.console = []
        cls.started = time.time()
        cls.log = cls.run_agent()
        cls.stopped = time.time()

    @classmethod
    def shipped(cls, task, via):
        """The JSON texts the task's output holds so far."""
        if via == "file":
            try:
                with open(os.path.join(cls.out, task), encoding="utf-8") as f:
                    return [line for line in f.read().splitlines() if line]
            except FileNotFoundError:
                return []
        if via == "redis":
            return cls.redis.items(task)
        return [t for t in list(cls.console) if t.strip() and json.loads(t).get("fields", {}).get("task") == task]

    @classmethod
    def all_shipped(cls):
        return all(len(cls.shipped(t, via)) >= len(lines) for t, lines, _, _, via in cls.tasks)

    @classmethod
    def run_agent(cls):
        reader = []

        def read(p):
            reader.append(threading.Thread(target=lambda: cls.console.extend(line.decode() for line in p.stdout),
                                           daemon=True))
            reader[0].start()

        log = agentrun.run_until(BIN, cls.home, lambda _: cls.all_shipped(), 90, stdout=subprocess.PIPE,
                                 started=read, every=0.2)
        reader[0].join(timeout=10)
        return log

    def test_one_timestamp_per_event_on_every_route_and_output(self):
        for route, (line, _, _, want_time, want) in ROUTES.items():
            for via in ("file", "console", "redis"):
                with self.subTest(route=route, output=via):
                    texts = self.shipped("%s_%s" % (route, via), via)
                    self.assertEqual(len(texts), 1, self.log[-3000:])
                    event, seen = members(texts[0])
                    self.assertEqual(seen.get("@timestamp"), 1, texts[0])
                    if want_time is None:
                        stamp = calendar.timegm(time.strptime(event["@timestamp"][:19], "%Y-%m-%dT%H:%M:%S"))
                        self.assertGreaterEqual(stamp, int(self.started) - 1, event)
                        self.assertLessEqual(stamp, self.stopped + 1, event)
                    else:
                        self.assertEqual(event["@timestamp"], want_time, event)
                    for key, value in want.items():
                        self.assertEqual(event.get(key), value, event)

    def test_a_write_below_the_time_fails_its_processor_and_keeps_the_line(self):
        for route, below in BELOW.items():
            for via in BELOW_VIA:
                with self.subTest(route=route, output=via):
                    texts = self.shipped("%s_%s" % (route, via), via)
                    self.assertEqual(len(texts), 1, self.log[-3000:])
                    event, seen = members(texts[0])
                    self.assertEqual(seen.get("@timestamp"), 1, texts[0])
                    stamp = calendar.timegm(time.strptime(event["@timestamp"][:19], "%Y-%m-%dT%H:%M:%S"))
                    self.assertGreaterEqual(stamp, int(self.started) - 1, event)
                    for key, value in below.holds.items():
                        self.assertEqual(event.get(key), value, event)
                    if below.shown_by == "error.message":
                        self.assertIn(below.failure, event.get("error", {}).get("message", ""), event)
                    else:
                        # A record may hold line breaks of the processor's settings.
                        records = re.split(r"\n(?=\d{4}-\d\d-\d\dT)", self.log)
                        self.assertTrue([r for r in records if "Fail to apply processor" in r and below.shown_by in r
                                         and below.failure in r], self.log[-3000:])
        # The writers' last guard was never needed.
        self.assertNotIn("was left out of the document", self.log)

    def test_script_metadata_reaches_the_next_processor(self):
        for task, (lines, _, want) in METADATA.items():
            with self.subTest(task=task):
                events = [json.loads(t) for t in self.shipped(task, "file")]
                self.assertEqual([e.get("num") for e in events], want, self.log[-3000:])
                for e in events:
                    self.assertNotIn("error", e)

    def test_registry_never_passes_an_unshipped_line(self):
        for task, lines, _, _, via in self.tasks:
            with self.subTest(task=task):
                path = os.path.join(self.logs, task + ".log")
                self.assertEqual(len(self.shipped(task, via)), len(lines))
                self.assertEqual(self.offset(task, path), os.path.getsize(path))

    def offset(self, task, path):
        try:
            with open(os.path.join(self.home, "data", "registry", task, "data.json")) as f:
                return {s["source"]: s["offset"] for s in json.load(f)}.get(path)
        except (OSError, ValueError):
            return None


class RefusedTimestampSettingTest(unittest.TestCase):
    """A fixed "@timestamp" at the event's root can never be stored (the
    time is no field, and no setting holds a time): `test config` and the
    start refuse it, naming the setting."""

    FIELDS = "fields: {'@timestamp': '2020-01-01T00:00:00Z', env: prod}"
    CASES = (
        ("input fields_under_root", "", "      %s\n      fields_under_root: true\n" % FIELDS,
         "fields.@timestamp: @timestamp is the event's time and cannot be set by a setting"),
        ("root fields_under_root", "%s\nfields_under_root: true\n" % FIELDS, "",
         "fields.@timestamp: @timestamp is the event's time and cannot be set by a setting"),
        ("add_fields at the root", "", "      processors: [{add_fields: {target: '', %s}}]\n" % FIELDS,
         "fields.@timestamp: @timestamp is the event's time and cannot be set by a setting"),
        ("add_fields into @timestamp", "", "      processors: [{add_fields: {target: '@timestamp', %s}}]\n" % FIELDS,
         "target: @timestamp is the event's time and cannot be set by a setting"),
    )

    # Processor settings naming a target below the time, or a prefix of
    # targets, which could only ever write there: (processor, what names it).
    TARGETS = (
        ("rename: {fields: [{from: m, to: '@timestamp.x'}]}",
         "failed to unpack the rename configuration: fields.0.to: " + NO_KEYS),
        ("copy_fields: {fields: [{from: m, to: n}, {from: m, to: '@timestamp.x'}]}",
         "failed to unpack the configuration of copy processor: fields.1.to: " + NO_KEYS),
        ("convert: {fields: [{from: m, to: '@timestamp.x', type: string}]}",
         "fail to unpack the convert processor configuration: fields.0.to: " + NO_KEYS),
        ("decode_base64_field: {field: {from: m, to: '@timestamp.x'}}",
         "fail to unpack the decode_base64_field configuration: field.to: " + NO_KEYS),
        ("decompress_gzip_field: {field: {from: m, to: '@timestamp.x'}}",
         "failed to unpack the decompress_gzip_fields configuration: field.to: " + NO_KEYS),
        ("decode_csv_fields: {fields: {m: '@timestamp.x'}}",
         "failed to unpack the decode_csv_field configuration: fields.m: " + NO_KEYS),
        ("extract_array: {field: l, mappings: {'@timestamp.x': 0}}",
         "failed to unpack the extract_array configuration: mappings.@timestamp.x: " + NO_KEYS),
        ("timestamp: {field: ts, target_field: '@timestamp.x', layout: '2006-01-02'}",
         "failed to unpack the timestamp configuration: target_field: " + NO_KEYS),
        ("dissect: {tokenizer: '%{a}', field: m, target_prefix: '@timestamp'}", "target_prefix: " + NO_KEYS),
        ("add_tags: {tags: [x], target: '@timestamp'}",
         "fail to unpack the add_tags configuration: target: @timestamp is the event's time and cannot be set by a "
         "setting"),
        ("add_tags: {tags: [x], target: '@timestamp.x'}",
         "fail to unpack the add_tags configuration: target: " + NO_KEYS),
        ("decode_json_fields: {fields: [m], target: '@timestamp.x'}",
         "fail to unpack the decode_json_fields configuration: target: " + NO_KEYS),
        ("community_id: {target: '@timestamp.x'}", "fail to unpack the community_id configuration: target: " + NO_KEYS),
        ("add_process_metadata: {match_pids: [p], target: '@timestamp'}",
         "fail to unpack the add_process_metadata configuration: target: " + NO_KEYS),
        ("dns: {type: reverse, fields: {ip: '@timestamp.x'}}",
         "fail to unpack the dns configuration: fields.ip: " + NO_KEYS),
        (dsl("e_set('a', 1)").replace("failure_log_key: failed", "failure_log_key: '@timestamp.x'"),
         "failed to unpack the dsl configuration: failure_log_key: " + NO_KEYS),
        (dsl("e_set('a', 1)").replace("failure_log_key: failed", "failure_log_key: '@timestamp'"),
         "failed to unpack the dsl configuration: failure_log_key: @timestamp is the event's time and cannot be set by "
         "a setting"),
    )

    def home_with_a_log(self):
        """A home of its own and the directory of its one log file, a.log."""
        home = tempfile.mkdtemp(prefix="skerry-eventkeys-")
        self.addCleanup(shutil.rmtree, home, True)
        logs = os.path.join(home, "logs")
        os.mkdir(logs)
        with open(os.path.join(logs, "a.log"), "w") as f:
            f.write("x\n")
        return home, logs

    def test_targets_below_the_time_are_refused_naming_the_setting(self):
        home, logs = self.home_with_a_log()
        # One task each: `test config` names every refused task, and the
        # start refuses each of them.
        text = "logging: {level: info, to_stderr: true}\ntasks:\n"
        for i, (processor, _) in enumerate(self.TARGETS):
            text += ("  - task_id: t%d\n"
                     "    input:\n"
                     "      type: log\n"
                     "      paths: ['%s/a\\.log']\n"
                     "      processors: [{%s}]\n"
                     "    output: {file: {path: '%s/out', filename: t%d}}\n" % (i, logs, processor, home, i))
        with open(os.path.join(home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(text)
        log = agentrun.check_refused(self, BIN, home, [refusal for _, refusal in self.TARGETS])
        self.assertFalse(os.path.exists(os.path.join(home, "out")), log[-3000:])

    def test_test_config_and_run_refuse_naming_the_setting(self):
        home, logs = self.home_with_a_log()
        for name, root, input_extra, text in self.CASES:
            with open(os.path.join(home, "skerry.yml"), "w", encoding="utf-8") as f:
                f.write("logging: {level: info, to_stderr: true}\n%stasks:\n"
                        "  - task_id: t\n"
                        "    input:\n"
                        "      type: log\n"
                        "      paths: ['%s/a\\.log']\n"
                        "%s"
                        "    output: {file: {path: '%s/out', filename: t}}\n" % (root, logs, input_extra, home))
            with self.subTest(case=name):
                log = agentrun.check_refused(self, BIN, home, text)
                # Nothing was shipped with a second "@timestamp".
                self.assertFalse(os.path.exists(os.path.join(home, "out", "t")), log[-3000:])


if __name__ == "__main__":
    unittest.main(verbosity=2)
