"""Configuration mistakes a new user makes, met through the built program: the configuration test names each one,
nothing is shipped twice or dropped quietly, and the help and keystore commands say what they did."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BIN = os.environ["SKERRY_BIN"]


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def task(task_id, input_section, output_section):
    return "  - {task_id: %s, input: %s, output: %s}\n" % (task_id, input_section, output_section)


GOOD_INPUT = "{type: log, paths: ['/nonexistent/.*\\.log']}"

# Input settings a task's start refuses, and what names the setting; the
# configuration test refuses them alike.
BAD_INPUTS = [
    ("a bad exclude_lines pattern", "{paths: ['/x/.*'], exclude_lines: ['(']}",
     "error parsing regexp: group is not closed: `(` accessing 'exclude_lines.0'"),
    ("a bad multiline pattern", "{paths: ['/x/.*'], multiline: {pattern: '(', match: after}}",
     "error parsing regexp: group is not closed: `(` accessing 'multiline.pattern'"),
    ("a negative harvester_buffer_size", "{paths: ['/x/.*'], harvester_buffer_size: -1}",
     "harvester_buffer_size must be at least 1: -1"),
    ("no paths", "{type: log}", "No paths were defined for input"),
    ("close_inactive not a duration", "{paths: ['/x/.*'], close_inactive: abc}",
     "invalid duration \"abc\" accessing 'close_inactive'"),
    ("json.keys_under_root not a boolean", "{paths: ['/x/.*'], json.keys_under_root: maybe}",
     "can not convert 'string' into 'bool' accessing 'json.keys_under_root'"),
    ("an unknown syslog format", "{type: syslog, protocol.udp: {host: '127.0.0.1:0'}, format: bogus}",
     "invalid format 'bogus' accessing 'format'"),
    ("a glob in a regular-expression path", "{paths: ['/var/log/*.log']}", "regexp(/var/log/*.log) failed"),
    # The README: references to top-level settings do not resolve in a task.
    ("a reference to path.home", "{paths: ['${path.home}/.*\\.log$']}", "missing field accessing 'paths.0'"),
    ("a syslog host without a port", "{type: syslog, protocol.udp: {host: '127.0.0.1'}}",
     "address 127.0.0.1: missing port in address accessing 'protocol.udp.host'"),
    ("a syslog port out of range", "{type: syslog, protocol.tcp: {host: '127.0.0.1:99999'}}",
     "address 127.0.0.1:99999: invalid port accessing 'protocol.tcp.host'"),
    ("a syslog UDP section without host", "{type: syslog, protocol.udp: {}}",
     "need to specify the host using the `host:port` syntax accessing 'protocol.udp'"),
]


class Base(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-mistakes-")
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

    def run_cli(self, *args, stdin=None, timeout=60):
        return subprocess.run([BIN, "-path.home", self.home, *args], capture_output=True, text=True, env=self.env,
                              input=stdin, stdin=None if stdin is not None else subprocess.DEVNULL, timeout=timeout)

    def start(self, *args, log="agent.err"):
        err = open(self.path(log), "w")
        self.addCleanup(err.close)
        p = subprocess.Popen([BIN, "-path.home", self.home, "-e", *args, "run"], stdout=subprocess.DEVNULL, stderr=err,
                             env=self.env, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def log(self, name="agent.err"):
        with open(self.path(name)) as f:
            return f.read()

    def wait_for(self, what, cond, p=None, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if cond():
                return
            if p is not None and p.poll() is not None:
                break
            time.sleep(0.05)
        self.fail("%s did not happen:\n%s" % (what, self.log()[-4000:]))

    def stop(self, p, log="agent.err"):
        # Logged once the signal handlers are in place; a signal before that
        # takes its default action.
        self.wait_for("the signal handlers", lambda: "but this is not a service. No action necessary" in self.log(log), p)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=60), 0, self.log(log)[-3000:])

    def app_log(self, count):
        """logs/app.log of count lines: the directory and the lines."""
        logs = self.path("logs")
        os.makedirs(logs)
        lines = ["line %d" % i for i in range(count)]
        with open(os.path.join(logs, "app.log"), "w") as f:
            f.write("".join(l + "\n" for l in lines))
        return logs, lines

    def shipping_task(self, task_id, logs, out, extra=""):
        """A task that writes each line of logs/app.log to out/events."""
        return task(task_id, "{paths: ['%s/app\\.log'], scan_frequency: 100ms}" % logs,
                    "{file: {path: '%s', filename: events, codec.format.string: '%%{[@raw]}'%s}}" % (out, extra))

    def registry_files(self):
        found = []
        for root, _, files in os.walk(self.home):
            found += [os.path.join(root, f) for f in files if f.startswith("data.json")]
        return found


class ConfigTestTest(Base):
    """test config builds every task as its start would: each mistake exits 1 naming the task and the cause."""

    CASES = [
        ("unknown output type", task("t1", GOOD_INPUT, "{nosuch: {}}"),
         ["output of task t1: output type nosuch undefined"]),
        ("unknown input type", task("t1", "{type: nosuch}", "{console: {}}"),
         ["input of task t1: failed to load nosuch: unknown input type"]),
        ("syslog time zone", task("t1", "{type: syslog, protocol.udp: {host: 'localhost:0'}, timezone: Nowhere/Else}",
                                  "{console: {}}"),
         ["input of task t1: ", "Nowhere/Else"]),
        ("syslog JSON decoding", task("t1", "{type: syslog, protocol.udp: {host: 'localhost:0'}, "
                                            "json: {parse_type: bogus}}", "{console: {}}"),
         ["input of task t1: unknown parse_type: bogus"]),
        ("scan_frequency not a duration", task("t1", "{paths: ['/x/.*'], scan_frequency: fast}", "{console: {}}"),
         ["input of task t1: invalid duration \"fast\" accessing 'scan_frequency'"]),
        ("glob in a regular-expression path", task("t1", "{paths: ['/var/log/*.log']}", "{console: {}}"),
         ["input of task t1: regexp(/var/log/*.log) failed: error parsing regexp: repetition operator has nothing "
          "to repeat: `*`", "set regexp: false to give glob patterns"]),
        ("bad regular expression", task("t1", "{paths: ['/var/log/(app.log']}", "{console: {}}"),
         ["input of task t1: regexp(/var/log/(app.log) failed: error parsing regexp: group is not closed"]),
        ("unknown encoding", task("t1", "{paths: ['/x/.*'], encoding: utf-17}", "{console: {}}"),
         ["input of task t1: unknown encoding('utf-17')"]),
        ("unknown processor", task("t1", "{paths: ['/x/.*'], processors: [{nosuch: {}}]}", "{console: {}}"),
         ["input of task t1: the processor action nosuch does not exist"]),
        ("unknown codec", task("t1", GOOD_INPUT, "{console: {codec.nosuch: {}}}"),
         ["output of task t1: 'nosuch' output codec is not available"]),
        ("unknown queue type", task("t1", GOOD_INPUT, "{console: {queue.disk: {}}}"),
         ["output of task t1: 'disk' is no valid queue type"]),
        ("two outputs", task("t1", GOOD_INPUT, "{console: {}, file: {}}"),
         ["output of task t1: more than one namespace configured"]),
        ("bad file output setting", task("t1", GOOD_INPUT, "{file: {number_of_files: 1}}"),
         ["output of task t1: ", "The number_of_files to keep should be between 2 and 1024"]),
        ("task ID outside the allowed characters", task("'a/b'", GOOD_INPUT, "{console: {}}"), ["a/b"]),
        ("syslog protocol in capitals", task("t1", "{type: syslog, protocol.TCP: {host: 'localhost:0'}}",
                                             "{console: {}}"),
         ["Exiting: input of task t1: protocol.TCP: you must choose between TCP or UDP"]),
        ("syslog without protocol", task("t1", "{type: syslog}", "{console: {}}"),
         ["Exiting: input of task t1: protocol: you must choose between TCP or UDP"]),
        ("syslog TCP without host", task("t1", "{type: syslog, protocol.tcp: {}}", "{console: {}}"),
         ["Exiting: input of task t1: need to specify the host using the `host:port` syntax accessing 'protocol.tcp'"]),
        ("syslog TLS files missing", task("t1", "{type: syslog, protocol.tcp: {host: 'localhost:0', ssl: "
                                                "{certificate: /nonexistent/c.pem, key: /nonexistent/k.pem}}}",
                                          "{console: {}}"),
         ["Exiting: input of task t1: ", "/nonexistent/c.pem"]),
        ("syslog frame size too large", task("t1", "{type: syslog, protocol.tcp: {host: 'localhost:0', "
                                                   "max_message_size: 9EiB}}", "{console: {}}"),
         ["Exiting: input of task t1: too large: 9EiB accessing 'protocol.tcp.max_message_size'"]),
        ("syslog frame size unit unknown", task("t1", "{type: syslog, protocol.tcp: {host: 'localhost:0', "
                                                      "max_message_size: 1 xb}}", "{console: {}}"),
         ["Exiting: input of task t1: unhandled size name: xb accessing 'protocol.tcp.max_message_size'"]),
        ("autodiscover provider unknown", task("t1", "{paths: ['/x/.*'], autodiscover: {providers: "
                                                     "[{type: dockr, template: {}}]}}", "{console: {}}"),
         ["Exiting: input of task t1: error in autodiscover provider settings: unknown autodiscover provider dockr"]),
        ("autodiscover provider without template", task("t1", "{paths: ['/x/.*'], autodiscover: {providers: "
                                                              "[{type: docker}]}}", "{console: {}}"),
         ["Exiting: input of task t1: error in autodiscover provider settings: missing field accessing "
          "'autodiscover.providers.0.template'"]),
        ("one task ID with two settings", task("t1", GOOD_INPUT, "{console: {}}") +
         task("t1", "{paths: ['/y/.*']}", "{console: {}}"),
         ['Exiting: task ID "t1" is listed more than once with different settings']),
        ("processor that cannot reach its daemon",
         task("t1", "{paths: ['/x/.*'], processors: [{add_docker_metadata: "
                    "{host: 'unix:///nonexistent/docker.sock'}}]}", "{console: {}}"),
         ["Exiting: input of task t1: error during connect"]),
        ("every failure of every task", task("t1", "{type: nosuch}", "{nosuch: {}}") +
         task("t2", GOOD_INPUT, "{console: {}}") + task("t3", "{paths: ['/x/.*'], encoding: utf-17}", "{console: {}}"),
         ["Exiting: 3 errors: input of task t1: ", "; output of task t1: output type nosuch undefined; input of task "
          "t3: unknown encoding('utf-17')"]),
    ] + [(name + " beside a good task", task("good", GOOD_INPUT, "{console: {}}") + task("bad", section, "{console: {}}"),
          ["Exiting: input of task bad: " + text]) for name, section, text in BAD_INPUTS]

    def test_each_mistake_fails_the_test_naming_the_task_and_the_cause(self):
        for name, tasks, texts in self.CASES:
            with self.subTest(name):
                shutil.rmtree(self.path("data"), True)
                self.write("skerry.yml", "tasks:\n" + tasks)
                r = self.run_cli("test", "config")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertNotIn("Config OK", r.stdout)
                for text in texts:
                    self.assertIn(text, r.stderr)
                self.assertEqual(self.registry_files(), [])

    def test_a_sound_configuration_passes_without_leaving_a_registry(self):
        out = self.path("out")
        # The check makes the syslog server without listening: the port may
        # be taken.
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        syslog = "{type: syslog, protocol.tcp: {host: '127.0.0.1:%d', max_message_size: 64KiB}}" % (
            taken.getsockname()[1])
        self.write("skerry.yml", "tasks:\n" + task("t1", GOOD_INPUT, "{console: {}}") +
                   # The output is read in its place, where references resolve.
                   task("t2", "{paths: ['/x/.*'], processors: [{add_tags: {tags: [a]}}]}",
                        "{file: {path: '${path.home}/out', filename: f}}") +
                   "  - {task_id: off, enabled: false, input: {type: nosuch}, output: {nosuch: {}}}\n" +
                   task("t3", syslog, "{console: {}}") +
                   task("t4", "{paths: ['/x/.*'], autodiscover: {providers: [{type: docker, template: {}}, "
                              "{type: jolokia, template: {}}]}}", "{console: {}}") +
                   task("t1", GOOD_INPUT, "{console: {}}"))
        r = self.run_cli("test", "config")
        self.assertEqual((r.returncode, r.stdout), (0, "Config OK\n"), r.stderr)
        self.assertEqual(self.registry_files(), [])
        self.assertFalse(os.path.exists(out))  # the file output opens its file only once it runs
        self.assertFalse(os.path.exists(self.path("data", "skerry.lock")))


class RefusedTaskTest(Base):
    """A task whose input settings its start refuses fails alone: an ERROR names it and the setting, the other
    tasks ship and the agent runs on until it is stopped."""

    def refusals(self):
        return [l for l in self.log().splitlines() if "\tERROR\t" in l and "Error creating input from config: " in l]

    def test_the_good_task_ships_beside_every_refused_one(self):
        logs, lines = self.app_log(20)
        events = self.path("out", "events")
        self.write("skerry.yml", "tasks:\n" + "".join(
            task("bad%d" % i, section, "{console: {}}") for i, (_, section, _) in enumerate(BAD_INPUTS)) +
            self.shipping_task("good", logs, self.path("out")))
        p = self.start()
        self.wait_for("every line of the good task", lambda: read(events).count("\n") >= len(lines), p)
        self.wait_for("an ERROR for every refused task", lambda: len(self.refusals()) >= len(BAD_INPUTS), p)
        self.assertEqual(read(events).splitlines(), lines)
        refusals = self.refusals()
        for i, (name, _, text) in enumerate(BAD_INPUTS):
            with self.subTest(name):
                self.assertEqual(len([l for l in refusals if l.endswith('{"task_id": "bad%d"}' % i) and text in l]),
                                 1, "\n".join(refusals))
        self.assertIn("path /var/log/*.log looks like a glob, but paths are regular expressions (regexp: true); set "
                      "regexp: false to give glob patterns", self.log())
        self.assertIsNone(p.poll())
        self.stop(p)
        # Refused before anything of theirs was made.
        self.assertEqual(os.listdir(self.path("data", "registry")), ["good"])

    def test_an_agent_whose_every_task_is_refused_runs_on(self):
        # As with a task whose output cannot be made: the agent stays up,
        # for the operator to mend and restart, or for management to replace.
        self.write("skerry.yml", "tasks:\n" + task("bad", BAD_INPUTS[0][1], "{console: {}}"))
        p = self.start()
        self.wait_for("the refused task's ERROR", lambda: self.refusals(), p)
        self.wait_for("the start's end", lambda: "start task completed. Enabled : 0" in self.log(), p)
        self.assertIsNone(p.poll())
        self.stop(p)


class ExportTest(Base):
    def test_an_exported_configuration_reads_back(self):
        self.write("skerry.yml", "name: skerry\nmax_procs: 2\n"
                   "tasks:\n" + task("t1", "{paths: ['/x/.*'], tail_files: true, scan_frequency: 5s}",
                                     "{console: {codec.json: {pretty: false, escape_html: true}, "
                                     "json.add_error_key: true}}") +
                   "logging: {level: info, to_stderr: true}\n")
        r = self.run_cli("export", "config")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("add_error_key: true", r.stdout)
        self.assertNotIn("xxxxx", r.stdout)
        self.write("exported.yml", r.stdout)
        r = self.run_cli("-c", self.path("exported.yml"), "test", "config")
        self.assertEqual((r.returncode, r.stdout), (0, "Config OK\n"), r.stderr)

    def test_texts_a_reader_would_not_take_back_plain_are_exported_quoted(self):
        texts = ["@raw", "@metadata", "`cmd`", "%x", "&a", "*a", "!t", "|x", ">x", "'x", "\"x", "#x", "- x", "? x",
                 ": x", "yes", "off", "~", "1.5", "0x1F", "del\x7f", "nel\x85x"]
        self.write("skerry.yml", "tasks:\n" + task(
            "t1", "{paths: ['/x/.*'], processors: [{drop_fields: {fields: %s}}], fields: {'@metadata': m, "
                  "ratio: 2.0, big: 1.0e+6}}" % json.dumps(texts), "{console: {}}"))
        r = self.run_cli("export", "config")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.write("exported.yml", r.stdout)
        r2 = self.run_cli("-c", self.path("exported.yml"), "test", "config")
        self.assertEqual((r2.returncode, r2.stdout), (0, "Config OK\n"), r2.stderr + r.stdout)
        # An independent reader takes back the same values.
        py = subprocess.run(["/usr/bin/python3", "-c", "import json, sys, yaml; "
                             "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))",
                             self.path("exported.yml")], capture_output=True, text=True, timeout=60)
        self.assertEqual(py.returncode, 0, py.stderr + r.stdout)
        t1 = json.loads(py.stdout)["tasks"][0]["input"]
        self.assertEqual(t1["processors"][0]["drop_fields"]["fields"], texts)
        self.assertEqual(t1["fields"], {"@metadata": "m", "ratio": 2.0, "big": 1e6})
        self.assertIsInstance(t1["fields"]["ratio"], float)

    def test_texts_under_secret_keys_stay_masked(self):
        self.write("skerry.yml", "tasks:\n" + task("t1", GOOD_INPUT, "{console: {}}") +
                   "output.x: {password: hunter2, api_key: k, ssl: {key: /etc/k.pem, key_passphrase: {enabled: true, "
                   "text: t}}}\n")
        r = self.run_cli("export", "config")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("hunter2", r.stdout)
        self.assertIn("password: xxxxx", r.stdout)
        self.assertIn("api_key: xxxxx", r.stdout)
        self.assertIn("enabled: true", r.stdout)
        self.assertNotIn("text: t\n", r.stdout)
        # ssl.key names a file: a bare key is no secret.
        self.assertIn("key: /etc/k.pem\n", r.stdout)

    def test_an_export_is_the_configuration_but_for_its_secrets(self):
        tasks = [
            ("t1", "{type: log, paths: ['/nonexistent/.*\\.log'], "
                   "fields: {a: '${MYVAR:fallback}', b: 'pre-${OTHER:x}-post', c: '${MYVAR:${OTHER:inner}}', "
                   "d: 'costs $$5', e: '$${MYVAR}'}, "
                   "processors: [{dissect: {tokenizer: '%{a} %{b}', field: message}}]}",
             "{redis: {hosts: ['127.0.0.1:6379', 'redis-b:6380'], key: mylist, password: hunter2, "
             "proxy_url: 'socks5://pu:proxypw@127.0.0.1:1080'}}"),
            ("t2", GOOD_INPUT, "{kafka: {hosts: ['127.0.0.1:9092'], topic: t, security_protocol: PLAINTEXT, key: '%{[message]}'}}"),
            ("t3", GOOD_INPUT, "{sorvex: {hosts: ['http://alice:urlpw@127.0.0.1:9200', 'http://127.0.0.1:9201']}}"),
        ]
        self.write("skerry.yml", "tasks:\n" + "".join(task(*t) for t in tasks))
        for name in ("MYVAR", "OTHER"):
            self.env.pop(name, None)
        r = self.run_cli("test", "config")
        self.assertEqual((r.returncode, r.stdout), (0, "Config OK\n"), r.stderr)
        r = self.run_cli("export", "config")
        self.assertEqual(r.returncode, 0, r.stderr)
        for secret in ("hunter2", "proxypw", "urlpw"):
            self.assertNotIn(secret, r.stdout)
        self.write("exported.yml", r.stdout)
        r2 = self.run_cli("-c", self.path("exported.yml"), "test", "config")
        self.assertEqual((r2.returncode, r2.stdout), (0, "Config OK\n"), r2.stderr + r.stdout)
        # The same configuration, read by an independent reader: only the secrets differ.
        py = subprocess.run(["/usr/bin/python3", "-c", "import json, sys, yaml; "
                             "print(json.dumps([yaml.safe_load(open(p, encoding='utf-8')) for p in sys.argv[1:]]))",
                             self.path("skerry.yml"), self.path("exported.yml")], capture_output=True, text=True,
                            timeout=60)
        self.assertEqual(py.returncode, 0, py.stderr + r.stdout)
        given, exported = json.loads(py.stdout)
        want = given["tasks"]
        want[0]["output"]["redis"]["password"] = "xxxxx"
        want[0]["output"]["redis"]["proxy_url"] = "socks5://pu:xxxxx@127.0.0.1:1080"
        want[2]["output"]["sorvex"]["hosts"][0] = "http://alice:xxxxx@127.0.0.1:9200"
        # An escape that leaves no reference is written as the text it stands for when that reads back alike.
        want[0]["input"]["fields"]["d"] = "costs $5"
        self.assertEqual(exported["tasks"], want, r.stdout)
        self.assertEqual(want[0]["input"]["fields"]["a"], "${MYVAR:fallback}")
        # Read again, the export exports as itself.
        r3 = self.run_cli("-c", self.path("exported.yml"), "export", "config")
        self.assertEqual((r3.returncode, r3.stdout), (0, r.stdout), r3.stderr)


    # References within other text in the settings the agent reads for itself, which the export reads as run does:
    # (the settings in the file, extra command-line arguments, the settings those arguments give).
    OWN_SETTINGS = [
        ("name: 'a-${SKX}'\n", [], ""),
        ("fields: {both: 'pre-${SKX}-post'}\nfields_under_root: '${SKX:+true}'\n", [], ""),
        ("tags: ['t-${SKX}']\nprocessors: [{add_tags: {tags: ['p-${SKX}', '${SKX:?SKX must be set}']}}]\n", [], ""),
        ("logging: {level: 'in${SKX_UNSET:f}o', files: {path: '${path.home}/lf-${SKX}', name: 'l-${SKX}'}}\n", [], ""),
        ("path: {logs: '${path.home}/l-${SKX}', data: '${path.home}/d-${SKX}'}\n", [], ""),
        ("setup: {template: {name: 's-${SKX}', pattern: 's-${SKX}-*'}, ilm: {policy_name: 'i-${SKX}', "
         "rollover_alias: 'r-${SKX}'}}\n", [], ""),
        ("name: '${SKX:?SKX must be set}'\n", [], ""),
        ("", ["-E", "name=a-${SKX}", "-E", "logging.files.name=e-${SKX}"],
         "name: 'a-${SKX}'\nlogging: {files: {name: 'e-${SKX}'}}\n"),
    ]

    def test_references_within_text_in_the_agents_own_settings_are_exported_as_written(self):
        self.env["SKX"] = "SKXVALUE"  # upper case: no temporary directory's name holds it
        self.env.pop("SKX_UNSET", None)
        reader = ("import json, sys, yaml; "
                  "print(json.dumps([yaml.safe_load(open(p, encoding='utf-8')) for p in sys.argv[1:]]))")
        for settings, args, from_args in self.OWN_SETTINGS:
            with self.subTest(settings=settings, args=args):
                self.write("skerry.yml", settings + "tasks:\n" + task("t1", GOOD_INPUT, "{console: {}}"))
                r = self.run_cli(*args, "test", "config")
                self.assertEqual((r.returncode, r.stdout), (0, "Config OK\n"), r.stderr)
                r = self.run_cli(*args, "export", "config")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertNotIn("SKXVALUE", r.stdout)
                self.write("exported.yml", r.stdout)
                # Each setting as given (the command line's too), as an independent reader takes it back.
                self.write("given.yml", settings + from_args)
                py = subprocess.run(["/usr/bin/python3", "-c", reader, self.path("given.yml"),
                                     self.path("exported.yml")], capture_output=True, text=True, timeout=60)
                self.assertEqual(py.returncode, 0, py.stderr + r.stdout)
                given, exported = json.loads(py.stdout)
                for key, value in given.items():
                    if key == "path":
                        value = {**exported["path"], **value}  # the defaults the agent adds beneath
                    self.assertEqual(exported.get(key), value, r.stdout)
                # The export is a configuration run takes, and exports as itself.
                r2 = self.run_cli("-c", self.path("exported.yml"), "test", "config")
                self.assertEqual((r2.returncode, r2.stdout), (0, "Config OK\n"), r2.stderr + r.stdout)
                r3 = self.run_cli("-c", self.path("exported.yml"), "export", "config")
                self.assertEqual((r3.returncode, r3.stdout), (0, r.stdout), r3.stderr)


class FileOutputTest(Base):
    def test_a_file_output_mended_while_the_agent_runs_gets_every_line(self):
        logs, lines = self.app_log(50)
        # A regular file stands where the output's directory should be.
        blocked = self.write("out", "not a directory\n")
        self.write("skerry.yml", "tasks:\n" + self.shipping_task("t1", logs, blocked,
                                                                  ", backoff: {init: 50ms, max: 200ms}"))
        p = self.start()
        self.wait_for("the refused directory", lambda: "failed to make directories for new file" in self.log(), p)
        time.sleep(0.5)  # a few attempts, none of which may lose the events
        os.remove(blocked)
        events = os.path.join(blocked, "events")
        self.wait_for("every line in the output",
                      lambda: read(events).count("\n") >= len(lines), p)
        time.sleep(0.3)
        with open(events) as f:
            got = f.read().splitlines()
        self.assertEqual(sorted(got), sorted(lines))
        self.stop(p)
        self.assertIn('"task_id": "t1"', self.log())
        with open(self.path("data", "registry", "t1", "data.json")) as f:
            states = json.load(f)
        self.assertEqual([s["offset"] for s in states], [os.path.getsize(os.path.join(logs, "app.log"))])


class LockTest(Base):
    def test_a_second_agent_on_the_same_data_directory_is_refused(self):
        self.write("skerry.yml", "tasks:\n" + task("t1", GOOD_INPUT, "{console: {}}"))
        p = self.start()
        lock = self.path("data", "skerry.lock")
        self.wait_for("the first agent's lock", lambda: read(lock).strip(), p)
        self.assertEqual(read(lock), "%d\n" % p.pid)
        second = self.start(log="second.err")
        self.assertEqual(second.wait(timeout=60), 1)
        self.assertIn("Exiting: data path %s is in use by another process (pid %d, lock file %s)"
                      % (self.path("data"), p.pid, lock), self.log("second.err"))
        r = self.run_cli("test", "config")
        self.assertEqual((r.returncode, r.stdout), (0, "Config OK\n"), r.stderr)
        self.assertIsNone(p.poll())
        self.stop(p)
        # Released with the first agent: the next one starts.
        third = self.start(log="third.err")
        self.wait_for("the third agent's lock", lambda: read(lock).strip() == str(third.pid), third)
        self.stop(third, log="third.err")


class CommandsTest(Base):
    def test_help_lists_the_sub_commands(self):
        r = self.run_cli("help")
        self.assertEqual(r.returncode, 0, r.stderr)
        for line in ("  run         Run skerry\n", "  test        Test config\n",
                     "  keystore    Manage secrets keystore\n", "  help        Help about any command\n"):
            self.assertIn(line, r.stdout)
        r = self.run_cli("help", "keystore", "add")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("Add secret\n\nUsage:\n  skerry keystore add KEY [flags]\n"), r.stdout)
        self.assertEqual(self.run_cli("keystore", "add", "--help").stdout, r.stdout)
        r = self.run_cli("help", "nosuch")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Unknown help topic [nosuch]", r.stderr)

    def test_keystore_add_of_an_existing_key_from_stdin_fails_without_force(self):
        self.write("skerry.yml", "keystore: {password: pw}\n")
        r = self.run_cli("keystore", "add", "--stdin", "--force", "K", stdin="one")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_cli("keystore", "add", "--stdin", "K", stdin="two")
        self.assertEqual(r.returncode, 1)
        self.assertIn("the settings K already exist in the keystore use `--force` to replace it", r.stderr)
        r = self.run_cli("keystore", "add", "--stdin", "--force", "K", stdin="three")
        self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == "__main__":
    unittest.main()
