"""The field-editing processors as a user runs them: a log task whose lines
are decoded, renamed, stamped with the time zone and truncated on their way
to the console, under the TZ the agent is started with."""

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
        - decode_json_fields: {fields: ["@raw"], target: ""}
        - rename: {fields: [{from: a, to: b}]}
        - add_locale: {}
        - truncate_fields: {fields: [c], max_characters: 3}
"""


class FieldActionsTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-fieldactions-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.logs = os.path.join(self.home, "logs")
        os.mkdir(self.logs)
        with open(os.path.join(self.logs, "app.log"), "w", encoding="utf-8") as f:
            f.write('{"a":1,"c":"héllo"}\n')
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")

    def write_config(self, task_processors="", root_processors=""):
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
        if task_processors:
            text += "      processors:" + task_processors
        text += "    output:\n      console: {}\n"
        with open(os.path.join(self.home, "skerry.yml"), "w", encoding="utf-8") as f:
            f.write(text)

    def first_event(self, tz, *flags):
        env = dict(self.env, TZ=tz)
        p = subprocess.Popen([BIN, "-e", *flags, "--path.home", self.home], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
        try:
            deadline = time.monotonic() + 60
            line = b""
            while not line.strip():
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([p.stdout], [], [], left)[0]:
                    break
                line = p.stdout.readline()
                if not line:
                    break
            p.send_signal(signal.SIGTERM)
            _, err = p.communicate(timeout=30)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.last_log = err.decode(errors="replace")
        self.assertTrue(line.strip(), self.last_log)
        return json.loads(line)

    def check(self, event, zone):
        self.assertEqual(event["b"], 1)
        self.assertNotIn("a", event)
        self.assertEqual(event["c"], "hél")
        self.assertEqual(event["log"]["flags"], ["truncated"])
        self.assertEqual(event["event"]["timezone"], zone)

    def test_task_processors_under_two_zones(self):
        self.write_config(task_processors=PROCESSORS)
        self.check(self.first_event("UTC"), "+00:00")
        shutil.rmtree(os.path.join(self.home, "data"), True)  # read the line again
        self.check(self.first_event("Asia/Kolkata"), "+05:30")

    def test_global_processors(self):
        self.write_config(root_processors=PROCESSORS)
        self.check(self.first_event("UTC"), "+00:00")

    def test_the_debug_log_shows_configured_values_masked(self):
        self.write_config(root_processors="\n  - add_fields: {target: '', fields: {api_token: tok-root-111}}\n",
                          task_processors="""
        - add_fields: {target: project, fields: {api_token: tok-field-789, name: p}}
        - add_labels: {labels: {secret_label: lab-456}}
        - drop_fields: {fields: [x], when: {equals: {http.token: cond-123}}}
        - drop_fields: {fields: [z], when: {contains: {api_key: cont-321}}}
""")
        event = self.first_event("UTC", "-d", "*")
        # The events keep the values; only what is logged is masked.
        self.assertEqual(event["project"]["api_token"], "tok-field-789")
        self.assertEqual(event["api_token"], "tok-root-111")
        log = self.last_log
        self.assertIn('Generated new processors: add_fields={"project":{"api_token":"xxxxx","name":"p"}}', log)
        self.assertIn("condition=equals: map[http.token:xxxxx]", log)
        for secret in ("tok-root-111", "tok-field-789", "lab-456", "cond-123", "cont-321"):
            self.assertNotIn(secret, log)

    def test_a_refused_section_ends_the_start_up(self):
        self.write_config(root_processors="\n  - add_tags: {tags: [x], overwrite_keys: true}\n")
        r = subprocess.run([BIN, "-e", "--path.home", self.home], capture_output=True, text=True, env=self.env,
                           timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("unexpected overwrite_keys option in processors.0.add_tags", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
