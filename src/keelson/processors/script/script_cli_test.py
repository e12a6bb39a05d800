"""The script processor in the built agent: a log task whose lines are
decoded and then changed by a script with a time-out, printed by the console
output; the time-out holds inside built-ins, the heap limit against an
allocation bomb, and the agent stops whatever a script does; scripts that
never finish loading fail their task's start instead of hanging it."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]

SCRIPT = ("var p=require('processor'); var c=new p.Chain().Convert({fields:[{from:'n',type:'long'}]}).Build(); "
          "function process(e){c.Run(e); e.Tag('x'); if(e.Get('loop')) %s}")
LOOP = "for(;;){}"
CAUGHT = "for(;;){ try { for(;;){} } catch (err) {} }"
TIMEOUT_TEXT = "javascript processor execution timeout"


def quoted(s):
    return json.dumps(s)  # a JSON string is a YAML double-quoted scalar


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def busy(pid):
    """Whether pid used a fifth of a core or more over the last half second."""
    before = cpu_seconds(pid)
    time.sleep(0.5)
    return cpu_seconds(pid) - before >= 0.1


class Agent:
    def __init__(self, test, home, args=()):
        self.events = []
        self.lock = threading.Lock()
        self.err = open(os.path.join(home, "agent.err"), "w+")
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen([BIN, "--path.home", home, *args], stdout=subprocess.PIPE, stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=agent_env(home))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def wait_for(self, pred, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return True
            if self.proc.poll() is not None:
                return pred()
            time.sleep(0.05)
        return False

    def got(self):
        with self.lock:
            return list(self.events)

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(timeout=10)
            self.proc.stdout.close()
        return code


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


class ScriptProcessorTest(unittest.TestCase):
    def home(self, script_settings, lines=()):
        home = tempfile.mkdtemp(prefix="skerry-script-")
        self.addCleanup(shutil.rmtree, home, True)
        logs = os.path.join(home, "logs")
        os.makedirs(logs)
        with open(os.path.join(logs, "app.log"), "w") as f:
            f.write("".join(line + "\n" for line in lines))
        settings = ", ".join("%s: %s" % (k, v) for k, v in script_settings.items())
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t1\n"
                    "    input:\n"
                    "      type: log\n"
                    "      paths: ['%s/app.log']\n"
                    "      scan_frequency: 200ms\n"
                    "      processors:\n"
                    "        - decode_json_fields: {fields: ['@raw'], target: ''}\n"
                    "        - script: {lang: javascript, %s}\n"
                    "    output: {console: {}}\n" % (logs, settings))
        return home

    def check_run(self, loop):
        home = self.home({"tag": "t", "timeout": "10ms", "source": quoted(SCRIPT % loop)},
                         ['{"n":"5"}', '{"n":"1","loop":true}', '{"n":"7"}'])
        agent = Agent(self, home)
        self.addCleanup(agent.stop)
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 3), agent.log()[-3000:])
        first, looping, after = agent.got()[:3]
        self.assertEqual(first["n"], 5, first)
        self.assertEqual(first["tags"], ["x"], first)
        self.assertNotIn("error", first)
        self.assertEqual(looping["n"], 1, looping)
        self.assertEqual(looping["tags"], ["x", "_js_exception"], looping)
        self.assertTrue(looping["error"]["message"].startswith(TIMEOUT_TEXT), looping)
        self.assertEqual(after["n"], 7, after)
        self.assertEqual(after["tags"], ["x"], after)
        self.assertEqual(agent.stop(), 0, agent.log()[-3000:])

    def test_a_time_out_ends_only_its_event(self):
        self.check_run(LOOP)

    def test_a_time_out_cannot_be_caught(self):
        self.check_run(CAUGHT)

    def check_refused(self, settings, want):
        # The check refuses the configuration; a run fails the task alone,
        # within the time-out, and goes on.
        home = self.home(settings)
        start = time.monotonic()
        r = subprocess.run([BIN, "test", "config", "-e", "--path.home", home], capture_output=True, text=True,
                           env=agent_env(home), timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr[-3000:])
        self.assertIn(want, r.stderr)
        self.assertLess(time.monotonic() - start, 30)
        agent = Agent(self, home)
        self.addCleanup(agent.stop)
        start = time.monotonic()
        self.assertTrue(agent.wait_for(lambda: "Error creating input from config: " + want in agent.log()),
                        agent.log()[-3000:])
        self.assertLess(time.monotonic() - start, 30)
        self.assertIsNone(agent.proc.poll())
        self.assertEqual(agent.stop(), 0, agent.log()[-3000:])

    def test_endless_top_level_code_fails_its_task(self):
        self.check_refused({"tag": "t", "timeout": "100ms", "source": quoted("for(;;){} function process(e){}")},
                           "failed in processor.javascript with id=t: " + TIMEOUT_TEXT)

    def test_endless_register_fails_its_task(self):
        self.check_refused({"tag": "t", "timeout": "100ms", "params": "{a: 1}",
                            "source": quoted("function register(p){ while(true){} } function process(e){}")},
                           "failed in processor.javascript with id=t: failed to register script_params: " +
                           TIMEOUT_TEXT)


    def gap_to_second_event(self, settings, line):
        """Runs a quick first event and then line through the script; the
        seconds between the two events on the console."""
        home = self.home(settings, ['{"quick":true}', line])
        agent = Agent(self, home)
        self.addCleanup(agent.stop)
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 1, timeout=60), agent.log()[-3000:])
        first = time.monotonic()
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 2, timeout=120), agent.log()[-3000:])
        gap = time.monotonic() - first
        slow = agent.got()[1]
        self.assertEqual(agent.stop(), 0, agent.log()[-3000:])
        return gap, slow

    def check_built_in_time_out(self, timeout, loop, line, texts=(TIMEOUT_TEXT,)):
        source = "function process(e){ if (e.Get('quick')) return; var s = e.Get('@raw'); %s }" % loop
        gap, slow = self.gap_to_second_event({"timeout": timeout, "source": quoted(source)}, line)
        self.assertEqual(slow["tags"], ["_js_exception"], slow)
        self.assertTrue(slow["error"]["message"].startswith(texts), slow)
        # The time-out itself, and slack for a loaded machine.
        self.assertLess(gap, float(timeout.rstrip("ms")) / (1000 if timeout.endswith("ms") else 1) + 3, slow)

    def test_a_time_out_holds_in_a_json_parse_loop(self):
        line = json.dumps({"items": [{"k": i, "v": "x" * 20} for i in range(3000)]})
        self.assertGreater(len(line), 100000)
        self.check_built_in_time_out("100ms", "while(true){ JSON.parse(s) }", line)

    def test_a_time_out_holds_in_a_backtracking_expression(self):
        self.check_built_in_time_out("1s", "/^(a+)+$/.test(s)", "a" * 40 + "!")

    def test_a_growing_array_fails_by_time_out_or_heap_limit(self):
        self.check_built_in_time_out("3s", "var a = []; while(true){ a.push(new Array(100001).join('x')) }", "x",
                                     (TIMEOUT_TEXT, "javascript processor heap limit of 134217728 bytes exceeded"))

    def test_an_allocation_bomb_fails_at_the_heap_limit_and_its_memory_goes(self):
        bomb = ("var keep = []; function process(e){ if (e.Get('quick')) return; "
                "for (var i = 0;; i++) { var t = 'x' + i; for (var k = 0; k < 20; k++) t += t; keep.push(t); } }")
        home = self.home({"max_heap_size": "64MiB", "source": quoted(bomb)}, ['{"quick":true}', "x", '{"quick":true}'])
        agent = Agent(self, home)
        self.addCleanup(agent.stop)
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 3, timeout=120), agent.log()[-3000:])
        bombed = agent.got()[1]
        self.assertEqual(bombed["tags"], ["_js_exception"], bombed)
        self.assertTrue(bombed["error"]["message"].startswith(
            "javascript processor heap limit of 67108864 bytes exceeded"), bombed)
        self.assertNotIn("error", agent.got()[2])
        self.assertTrue(agent.wait_for(lambda: "the script starts afresh" in agent.log()), agent.log()[-3000:])
        self.assertEqual(agent.stop(), 0, agent.log()[-3000:])

    def test_the_agent_stops_whatever_a_script_does(self):
        source = "function process(e){ if (e.Get('quick')) return; for(;;){ try { for(;;){} } catch (x) {} } }"
        home = self.home({"source": quoted(source)}, ['{"quick":true}'])
        agent = Agent(self, home)
        self.addCleanup(agent.stop)
        self.assertTrue(agent.wait_for(lambda: len(agent.got()) >= 1, timeout=60), agent.log()[-3000:])
        # The next line goes into the loop, with no time-out to end it: the
        # agent then burns a core.
        with open(os.path.join(home, "logs", "app.log"), "a") as f:
            f.write("x\n")
        self.assertTrue(agent.wait_for(lambda: busy(agent.proc.pid), timeout=60), agent.log()[-3000:])
        start = time.monotonic()
        self.assertEqual(agent.stop(), 0, agent.log()[-3000:])
        self.assertLess(time.monotonic() - start, 20)


if __name__ == "__main__":
    unittest.main(verbosity=2)
