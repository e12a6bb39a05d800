"""dissect, convert and timestamp as a user runs them: a log task cuts each
line into fields, makes the status a number and takes the event time from
the line; a line that does not fit is flagged and still printed."""

import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_BIN"]

PROCESSORS = """
        - dissect: {tokenizer: "%{ts} %{+ts} %{method} %{status}", field: "@raw"}
        - convert: {fields: [{from: dissect.status, type: long}]}
        - timestamp: {field: dissect.ts, layout: "2006-01-02 15:04:05", timezone: UTC, test: ["2024-01-02 03:04:05"]}
"""


class LineFieldsTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-convdissect-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.logs = os.path.join(self.home, "logs")
        os.mkdir(self.logs)
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")

    def write_config(self, processors, root_processors=""):
        text = "logging: {level: info, to_stderr: true}\n"
        if root_processors:
            text += "processors:" + root_processors
        text += (
            "tasks:\n"
            "  - task_id: t\n"
            "    input:\n"
            "      type: log\n"
            "      paths: ['%s/.*\\.log']\n"
            "      scan_frequency: 1s\n" % self.logs)
        if processors:
            text += "      processors:" + processors
        text += "    output:\n      console: {}\n"
        with open(os.path.join(self.home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(text)

    def events(self, lines, want):
        with open(os.path.join(self.logs, "app.log"), "w", encoding="utf-8") as f:
            f.write("".join(l + "\n" for l in lines))
        # Unbuffered, so that select sees every line not yet read.
        p = subprocess.Popen([BIN, "-e", "--path.home", self.home], stdout=subprocess.PIPE, bufsize=0,
                             stderr=subprocess.PIPE, env=self.env)
        out = []
        try:
            deadline = time.monotonic() + 60
            while len(out) < want:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                    break
                line = p.stdout.readline()
                if not line:
                    break
                if line.strip():
                    out.append(json.loads(line))
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.assertEqual(len(out), want, err.decode(errors="replace"))
        return out

    def test_a_line_cut_converted_and_stamped(self):
        self.write_config(PROCESSORS)
        good, bad = self.events(["2024-01-02 03:04:05 GET 200", "garbage"], 2)
        self.assertEqual(good["@timestamp"], "2024-01-02T03:04:05.000Z")
        self.assertEqual(good["dissect"]["status"], 200)
        self.assertEqual(good["dissect"]["method"], "GET")
        self.assertEqual(good["dissect"]["ts"], "2024-01-02 03:04:05")
        self.assertEqual(bad["log"]["flags"], ["dissect_parsing_error"])
        self.assertNotIn("dissect", bad)

    def test_a_zone_name_the_zone_does_not_use_fails_the_parse(self):
        self.write_config('\n        - timestamp: {field: "@raw", layout: "15:04:05 MST 2006", '
                          'timezone: America/New_York}\n')
        est, pst = self.events(["10:00:00 EST 2020", "10:00:00 PST 2020"], 2)
        self.assertEqual(est["@timestamp"], "2020-01-01T15:00:00.000Z")
        # Not read as New York's time: the event keeps the time it was read at.
        self.assertEqual(pst["@raw"], "10:00:00 PST 2020")
        self.assertFalse(pst["@timestamp"].startswith("2020-"), pst)

    def test_a_bad_test_sample_ends_the_start_up(self):
        self.write_config("", PROCESSORS.replace('test: ["2024-01-02 03:04:05"]', 'test: ["02.01.2024"]'))
        with open(os.path.join(self.logs, "app.log"), "w", encoding="utf-8") as f:
            f.write("x\n")
        r = subprocess.run([BIN, "-e", "--path.home", self.home], capture_output=True, text=True, env=self.env,
                           timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("failed to parse test timestamp", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
