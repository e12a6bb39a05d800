#!/usr/bin/python3
"""The keystore, modules and export commands run as a user runs them."""
import json, os, shutil, signal, socket, subprocess, tempfile, time, unittest, urllib.error, urllib.request

BIN = os.environ["SKERRY_BIN"]
PEER = os.environ["PEER"]
GOLDEN = os.environ["GOLDEN"]


class Agent(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="agentcmd_cli.")
        self.write("skerry.yml", "keystore:\n  password: pw\n")

    def tearDown(self):
        shutil.rmtree(self.home)

    def write(self, name, text):
        path = os.path.join(self.home, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_agent(self, *args, stdin="", env=None):
        return subprocess.run([BIN, "--path.home", self.home, *args], input=stdin, capture_output=True, text=True,
                              env=dict(os.environ, **(env or {})))

    def keystore_path(self):
        return os.path.join(self.home, "data", "skerry.keystore")

    def test_keystore_round_trip_with_an_independent_peer(self):
        r = self.run_agent("keystore", "create")
        self.assertEqual((r.returncode, r.stdout), (0, "Created skerry keystore\n"), r.stderr)
        r = self.run_agent("keystore", "add", "K", "--stdin", stdin="secret\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_agent("keystore", "list")
        self.assertEqual((r.returncode, r.stdout), (0, "K\n"))
        self.assertFalse(os.path.exists(self.keystore_path() + ".old"))
        self.assertEqual(os.stat(self.keystore_path()).st_mode & 0o777, 0o600)

        plain = subprocess.run(["/usr/bin/python3", PEER, "decrypt", self.keystore_path(), "pw"],
                               capture_output=True, text=True, check=True).stdout
        self.assertEqual(plain, '{"K":{"value":"c2VjcmV0Cg=="}}\n')

        subprocess.run(["/usr/bin/python3", PEER, "encrypt", self.keystore_path(), "pw"],
                       input=json.dumps({"from_peer": "v", "b": "w"}), text=True, check=True)
        r = self.run_agent("keystore", "list")
        self.assertEqual(sorted(r.stdout.split()), ["b", "from_peer"])

        self.write("wrong.yml", "keystore:\n  password: nope\n")
        r = self.run_agent("-c", os.path.join(self.home, "wrong.yml"), "keystore", "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("error initializing drift: could not initialize the keystore: %s: could not decrypt the keystore: "
                      "could not decrypt keystore data: cipher: message authentication failed" % self.keystore_path(),
                      r.stderr)

        with open(self.keystore_path(), "w") as f:
            f.write("v1")
        r = self.run_agent("keystore", "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("could not initialize the keystore: %s: corrupt or empty keystore" % self.keystore_path(), r.stderr)

    def test_keystore_directory_and_damaged_files(self):
        data = os.path.join(self.home, "data")
        r = self.run_agent("keystore", "create")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)
        # A directory made wider again is closed at the next start.
        os.chmod(data, 0o750)
        self.assertEqual(self.run_agent("keystore", "list").returncode, 0)
        self.assertEqual(os.stat(data).st_mode & 0o777, 0o700)

        # Through a link to a file that is no keystore: the file is named and
        # nothing of it shown; the same for a damaged meta.json.
        other = self.write("other", "ROOTSECRET:x:0:0\n")
        os.remove(self.keystore_path())
        os.symlink(other, self.keystore_path())
        meta = os.path.join(data, "meta.json")
        for damage, want in ((None, "could not initialize the keystore: %s: keystore format doesn't match expected "
                                    "version: 'v1'" % self.keystore_path()),
                             ("root:x:0:0\n", "drift meta file reading error: %s: [json.exception.parse_error.101] "
                                              "parse error at line 1, column 1" % meta)):
            with self.subTest(damage=damage):
                if damage:
                    os.remove(self.keystore_path())
                    with open(meta, "w") as f:
                        f.write(damage)
                r = self.run_agent("keystore", "list")
                self.assertEqual(r.returncode, 1)
                self.assertIn(want, r.stderr)
                for shown in ("'RO'", "ROOTSECRET", "last read", "root:x"):
                    self.assertNotIn(shown, r.stderr)

    def test_keystore_prompts(self):
        self.assertEqual(self.run_agent("keystore", "create").returncode, 0)
        r = self.run_agent("keystore", "create", stdin="\n")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "A keystore already exists, Overwrite? [y/N]: Exiting without creating keystore.\n")
        r = self.run_agent("keystore", "add", "a", "b", stdin="")
        self.assertEqual(r.returncode, 1)
        self.assertIn("could not create secret for: [a b], you can only provide one key per invocation", r.stderr)

    def test_modules(self):
        self.write("skerry.yml", "config.modules.path: ${path.home}/modules.d/*.yml\n")
        self.write("modules.d/nginx.yml", "")
        self.write("modules.d/apache.yml.disabled", "")
        r = self.run_agent("modules", "list")
        self.assertEqual((r.returncode, r.stdout), (0, "Enabled:\nnginx\n\nDisabled:\napache\n"), r.stderr)
        r = self.run_agent("modules", "enable", "nginx")
        self.assertEqual((r.returncode, r.stdout), (0, "Module nginx is already enabled\n"))
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, "modules.d"))), ["apache.yml.disabled", "nginx.yml"])
        r = self.run_agent("modules", "enable", "apache", "unknown")
        self.assertEqual((r.returncode, r.stdout), (1, "Enabled apache\nModule unknown doesn't exist!\n"))

        self.write("skerry.yml", "config.modules.path: ${path.home}/modules.d\n")
        r = self.run_agent("modules", "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error in modules manager: wrong settings for config.modules.path, it is expected to end with "
                      "*.yml. Got: " + self.home + "/modules.d", r.stderr)

        self.write("skerry.yml", "config.modules.path: ${path.home}/[modules.d/*.yml\n")
        r = self.run_agent("modules", "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error in modules manager: initialization error: syntax error in pattern", r.stderr)

    def test_export_config(self):
        # The output section is one output by type, as start-up reads it.
        self.write("skerry.yml", "output:\n  file:\n    path: ${X}\n    password: hunter2\nname: n1\n")
        # Upper case: no temporary directory's name can hold it.
        r = self.run_agent("-E", "output.file.token=TK9", "export", "config", env={"X": "LEAKED"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("    path: ${X}\n", r.stdout)
        self.assertIn("    password: xxxxx\n", r.stdout)
        self.assertIn("    token: xxxxx\n", r.stdout)
        self.assertIn("name: n1\n", r.stdout)
        for secret in ("LEAKED", "hunter2", "TK9"):
            self.assertNotIn(secret, r.stdout)

    def test_export_template_and_policy(self):
        # The collector's field definitions, for the agent's own version
        # (major 1) and for a server of today.
        for version, patterns in ((None, "template"), ("7.10.0", "index_patterns")):
            with self.subTest(version=version):
                r = self.run_agent("export", "template", *(["--svx.version", version] if version else []))
                self.assertEqual(r.returncode, 0, r.stderr)
                doc = json.loads(r.stdout)
                self.assertIn(doc[patterns], ("skerry-1.1.1-*", ["skerry-1.1.1-*"]))
                mappings = doc["mappings"]
                properties = (mappings.get("_default_") or mappings)["properties"]
                self.assertEqual(properties["@timestamp"], {"type": "date"})
                self.assertEqual(properties["message"]["type"], "text")
                for module in ("nginx", "system", "redis"):
                    self.assertIn(module, properties)
        out = os.path.join(self.home, "out")
        r = self.run_agent("export", "ilm-policy", "--dir", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Writing to directory " + out + "\n")
        path = os.path.join(out, "policy", "skerry-1.1.1.json")
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.endswith("}\n"))
        keys = []
        json.loads(text, object_pairs_hook=lambda pairs: keys.extend(k for k, _ in pairs) or dict(pairs))
        self.assertEqual(keys, ["max_age", "max_size", "rollover", "actions", "hot", "phases", "policy"])
        self.assertEqual(json.loads(text)["policy"]["phases"]["hot"]["actions"]["rollover"],
                         {"max_age": "30d", "max_size": "50gb"})
        self.assertEqual(os.stat(os.path.join(out, "policy")).st_mode & 0o777, 0o750)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o640)
        r = self.run_agent("export", "template", "--svx.version", "7")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error creating stdout writer: ", r.stderr)

    def test_export_ilm_policy_refuses_a_server_without_lifecycle(self):
        self.write("skerry.yml", "setup.ilm.enabled: true\n")
        out = os.path.join(self.home, "out")
        r = self.run_agent("export", "ilm-policy", "--svx.version", "6.5.0", "--dir", out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Sorvex 6.5.0 does not support ILM", r.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "policy")))
        r = self.run_agent("export", "ilm-policy", "--svx.version", "6.6.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('"max_size": "50gb"', r.stdout)

    def test_export_template_golden(self):
        self.write("skerry.yml", "setup.template.fields: %s\nmigration.6_to_7.enabled: true\n"
                   % os.path.join(GOLDEN, "fields.yml"))
        for version in ("2.4.0", "6.0.0", "6.1.0", "7.0.0", None):
            args = ["export", "template"] + (["--svx.version", version] if version else [])
            r = self.run_agent(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(GOLDEN, "template-%s.json" % (version or "1.1.1"))) as f:
                golden = f.read()
            self.assertEqual(r.stdout, golden, version)
            # An independent reader finds the same document, every object's keys in order.
            orders = []
            doc = json.loads(r.stdout, object_pairs_hook=lambda p: orders.append([k for k, _ in p]) or dict(p))
            for keys in orders:
                self.assertEqual(keys, sorted(keys))
            pattern = doc.get("index_patterns", [doc.get("template")])[0]
            self.assertEqual(pattern, "skerry-1.1.1-*")
        d = os.path.join(self.home, "abs")
        r = self.run_agent("export", "template", "--svx.version", "7.0.0", "--dir", d)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(d, "template", "skerry-1.1.1.json")) as f, \
                open(os.path.join(GOLDEN, "template-7.0.0.json")) as g:
            self.assertEqual(f.read(), g.read())
        self.assertEqual(os.stat(os.path.join(d, "template")).st_mode & 0o777, 0o750)

        self.write("skerry.yml", "setup.template.append_fields: [{name: message}]\nsetup.template.fields: %s\n"
                   % os.path.join(GOLDEN, "fields.yml"))
        r = self.run_agent("export", "template")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error exporting template: error loading template: error creating template from file ", r.stderr)
        self.assertIn(": 1 error: fields contain key <message>.", r.stderr)

    def test_export_names_stay_in_the_directory(self):
        out = os.path.join(self.home, "a", "b", "out")
        cases = [("ilm-policy", ["-E", "setup.ilm.policy_name=../../../escaped"], "policy", "../../../escaped"),
                 ("ilm-policy", ["-E", "setup.ilm.policy_name=x/y"], "policy", "x/y"),
                 ("template", ["-E", "setup.ilm.enabled=false", "-E", "setup.template.name=../t",
                               "-E", "setup.template.pattern=t-*"], "template", "../t")]
        for what, flags, component, name in cases:
            with self.subTest(name=name):
                r = self.run_agent(*flags, "export", what, "--dir", out)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn('cannot write %s "%s" below %s' % (component, name, out), r.stderr)
        written = [os.path.join(d, f) for d, _, fs in os.walk(self.home) for f in fs if f.endswith(".json")]
        self.assertEqual(written, [os.path.join(self.home, "data", "meta.json")])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()



class Running(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="agentcmd_run.")

    def tearDown(self):
        shutil.rmtree(self.home)

    def start(self, config):
        # The collector refuses to start without a task.
        if "tasks:" not in config:
            config += ("\ntasks:\n  - {task_id: t1, input: {type: log, paths: [/nonexistent/.*\\.log]},"
                       " output: {console: {}}}\n")
        with open(os.path.join(self.home, "skerry.yml"), "w") as f:
            f.write(config)
        self.err = open(os.path.join(self.home, "stderr.log"), "w+")
        return subprocess.Popen([BIN, "--path.home", self.home, "-e"], stdout=subprocess.DEVNULL, stderr=self.err)

    def stop(self, proc):
        # Logged once the signal handlers are in place; a signal before that
        # takes its default action.
        self.assertTrue(self.wait_for(
            lambda: "but this is not a service. No action necessary" in open(self.err.name).read()))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=30), 0)
        self.err.seek(0)
        return self.err.read()

    def wait_for(self, cond):
        for _ in range(300):
            if cond():
                return True
            time.sleep(0.05)
        return False

    def test_stats_endpoint_and_metrics_log(self):
        port = free_port()
        proc = self.start("http:\n  host: 127.0.0.1\n  port: %d\nlogging.metrics.period: 1s\n" % port)
        try:
            self.assertTrue(self.wait_for(lambda: self.try_get("http://127.0.0.1:%d/stats" % port)))
            status, body = get("http://127.0.0.1:%d/stats?pretty" % port)
            self.assertEqual(status, 200)
            json.loads(body)
            status, body = get("http://127.0.0.1:%d/foo" % port)
            self.assertEqual((status, body), (404, "404 page not found"))
            status, metrics = get("http://127.0.0.1:%d/metrics" % port)
            self.assertEqual(status, 200)
            if shutil.which("promtool"):
                r = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            self.err.flush()
            self.assertTrue(self.wait_for(lambda: "metrics in the last 1s" in open(self.err.name).read()))
        finally:
            log = self.stop(proc)
        self.assertIn("Starting metrics logging every 1s", log)
        self.assertIn("Total non-zero metrics", log)

    def test_stats_and_state_of_a_running_log_task_by_their_full_paths(self):
        port = free_port()
        os.makedirs(os.path.join(self.home, "logs"))
        with open(os.path.join(self.home, "logs", "a.log"), "w") as f:
            f.write("one\ntwo\n")
        proc = self.start("http:\n  host: 127.0.0.1\n  port: %d\ntasks:\n  - task_id: t1\n    input:\n"
                          "      type: log\n      paths: ['%s/logs/.*\\.log']\n    output:\n      file:\n"
                          "        path: %s/out\n        filename: events\n" % (port, self.home, self.home))
        try:
            def shipped():
                if not self.try_get("http://127.0.0.1:%d/stats" % port):
                    return False
                stats = json.loads(get("http://127.0.0.1:%d/stats" % port)[1])
                return stats.get("keelson", {}).get("pipeline", {}).get("t1", {}).get("events", {}).get("published") == 2
            self.assertTrue(self.wait_for(shipped), get("http://127.0.0.1:%d/stats" % port)[1])
            stats = json.loads(get("http://127.0.0.1:%d/stats" % port)[1])
            for key in ("keelson", "marram", "registrar", "system"):
                self.assertIn(key, stats)
            self.assertNotIn("inputErrs", stats)
            keelson = stats["keelson"]
            self.assertEqual(keelson["pipeline"]["t1"]["events"]["published"], 2)
            self.assertIn("t1", keelson["outputErrs"])
            self.assertEqual(set(keelson["inputErrs"]), {"t1"})
            self.assertEqual(keelson["inputErrs"]["t1"]["errors"], {"errMessage": ""})
            state = json.loads(get("http://127.0.0.1:%d/state" % port)[1])
            self.assertEqual(state["host"]["hostname"], socket.gethostname())
            self.assertNotIn("name", state["host"])
            self.assertNotIn("name", state)
        finally:
            self.stop(proc)

    def try_get(self, url):
        try:
            return get(url)[0] == 200
        except OSError:
            return False

    def test_port_in_use_keeps_the_agent_running(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen(1)
            port = busy.getsockname()[1]
            proc = self.start("http:\n  host: 127.0.0.1\n  port: %d\n" % port)
            try:
                self.assertTrue(self.wait_for(lambda: "finished starting stats endpoint" in open(self.err.name).read()))
                time.sleep(0.2)
                self.assertIsNone(proc.poll(), "the agent keeps running")
            finally:
                log = self.stop(proc)
        self.assertIn("finished starting stats endpoint: listen tcp 127.0.0.1:%d: bind: Address already in use" % port,
                      log)

    def test_no_sections_no_services(self):
        proc = self.start("name: plain\n")
        time.sleep(0.5)
        log = self.stop(proc)
        self.assertNotIn("Starting stats endpoint", log)
        self.assertNotIn("Starting metrics logging", log)



if __name__ == "__main__":
    unittest.main(verbosity=2)
