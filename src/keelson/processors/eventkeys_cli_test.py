"""The event's time and metadata through the built agent: whatever route a
user names to write "@timestamp" (a line's JSON, decode_json_fields, rename,
copy_fields, a script, the pipeline language), the file, console and Redis
outputs write one "@timestamp" member, the event's time, taken from the line
where the route takes it; settings that would put a fixed "@timestamp" at the
event's root are refused by `test config` and at start. What a script writes
into the metadata is seen by the next processor, and the registry never
passes a line that was not shipped."""

import calendar
import json
import os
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
        cls.tasks = tasks
        text = "logging: {level: info, to_stderr: true}\ntasks:\n"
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

    def test_test_config_and_run_refuse_naming_the_setting(self):
        home = tempfile.mkdtemp(prefix="skerry-eventkeys-")
        self.addCleanup(shutil.rmtree, home, True)
        logs = os.path.join(home, "logs")
        os.mkdir(logs)
        with open(os.path.join(logs, "a.log"), "w") as f:
            f.write("x\n")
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
