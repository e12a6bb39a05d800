"""The extraction and mapping functions in the built agent: `skerry run` reads a small access log, a dsl program
cuts each line into fields, and the file output's events equal the golden file once @timestamp is removed."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
HERE = os.path.dirname(os.path.abspath(__file__))

PROGRAM = "\n".join([
    r"e_regex('@raw', '^(\S+) (\S+) (\S+) (\d+) (\d+)', [{'client': 'string'}, {'method': 'string'}, "
    r"{'path': 'string'}, {'status': 'int'}, {'bytes': 'int'}])",
    r"e_regex('@raw', '\| (?P<kvs>[^|]*) \| (?P<csv>[^|]*) \| (?P<content>.*)$')",
    r"e_kv('kvs', '(\w+)=(\w+)', 1, 2)",
    "e_csv('csv', [{'c1': 'string'}, {'c2': 'string'}], quote=\"'\")",
    r"e_json('content', fmt='parent', sep='_')",
    r"e_dict_map({'200': 'OK', '404': 'Not Found'}, 'status', 'status_text')",
    r"e_drop_fields('@raw', 'kvs', 'csv', 'content')",
])


class ExtractionProgramTest(unittest.TestCase):
    def test_access_log_matches_the_golden_events(self):
        home = tempfile.mkdtemp(prefix="skerry-extract-")
        self.addCleanup(shutil.rmtree, home, True)
        logs, out = os.path.join(home, "logs"), os.path.join(home, "out")
        os.makedirs(logs)
        shutil.copy(os.path.join(HERE, "testdata", "access.log"), os.path.join(logs, "access.log"))
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t1\n"
                    "    input:\n"
                    "      type: log\n"
                    "      paths: ['%s/access.log']\n"
                    "      scan_frequency: 200ms\n"
                    "      processors:\n"
                    "        - dsl: {task_id: t1, dsl: %s}\n"
                    "    output: {file: {path: %s, filename: events}}\n" % (logs, json.dumps(PROGRAM), out))
        env = dict(os.environ)
        env.pop("INVOCATION_ID", None)
        err = open(os.path.join(home, "agent.err"), "w+")
        self.addCleanup(err.close)
        p = subprocess.Popen([BIN, "-path.home", home, "-c", os.path.join(home, "skerry.yml"), "run"],
                             stdout=subprocess.DEVNULL, stderr=err, stdin=subprocess.DEVNULL, env=env)
        events = []
        try:
            deadline = time.monotonic() + 60
            path = os.path.join(out, "events")
            while time.monotonic() < deadline and p.poll() is None:
                if os.path.exists(path):
                    with open(path) as f:
                        events = [json.loads(line) for line in f if line.strip()]
                    if len(events) >= 2:
                        break
                time.sleep(0.1)
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
        err.seek(0)
        self.assertEqual(len(events), 2, err.read()[-3000:])
        for ev in events:
            ev.pop("@timestamp", None)
        with open(os.path.join(HERE, "testdata", "access_golden.json")) as f:
            golden = json.load(f)
        self.assertEqual(events, golden)


if __name__ == "__main__":
    unittest.main()
