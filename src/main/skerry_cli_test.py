"""The skerry program as a user runs it: commands, exit codes, texts, files."""

import fcntl
import json
import os
import pty
import random
import re
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keelson", "testing"))
import cpuload  # noqa: E402

BIN = os.environ["SKERRY_BIN"]
NO_SERVICE = "windows service control is not available on this platform"
TASK = "\ntasks:\n  - {task_id: t1, input: {type: log, paths: [/nonexistent/.*\\.log]}, output: {console: {}}}\n"


class Base(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="skerry-cli-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = dict(os.environ)
        self.env.pop("INVOCATION_ID", None)
        self.env.pop("KRO_CONTAINER_TAG", None)
        self.env["SKERRY_INSTALL_DIR"] = os.path.join(self.home, "install")
        self.write("skerry.yml", "name: skerry\n")

    def write(self, name, text):
        # The collector refuses to start without a task; configurations
        # written here get one unless they name their own.
        if name.endswith(".yml") and "tasks:" not in text:
            text += TASK
        path = os.path.join(self.home, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def path(self, *parts):
        return os.path.join(self.home, *parts)

    def run_cli(self, *args, timeout=60, raw=False):
        """raw keeps the bytes as written, line endings included."""
        return subprocess.run([BIN, *args], capture_output=True, text=not raw, env=self.env,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def check_config(self, *args):
        return self.run_cli("-path.home", self.home, *args, "test", "config")

    def start(self, *args, binary=BIN):
        """Starts the agent with its log on standard error in a file."""
        err = open(self.path("agent.err"), "w")
        self.addCleanup(err.close)
        p = subprocess.Popen([binary, "-path.home", self.home, "-e", *args], stdout=subprocess.DEVNULL,
                             stderr=err, env=self.env, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        return p

    def log(self):
        with open(self.path("agent.err")) as f:
            return f.read()

    def wait_stop_paths(self):
        # Logged once the signal handlers are in place; a signal before that
        # takes its default action.
        self.wait_log("but this is not a service. No action necessary")

    def wait_log(self, text, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.log():
                return
            time.sleep(0.02)
        self.fail("no %r in:\n%s" % (text, self.log()))


class LauncherTest(Base):
    def test_undefined_flag_prints_usage_and_exits_2(self):
        for args in (["-bogus"], ["-modules-path", "x", "run"]):
            r = self.run_cli(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("flag provided but not defined", r.stderr)
            self.assertIn("Usage: skerry [Flags]\nThis is skerry start program.", r.stderr)
            self.assertIn("Flags Options:\n", r.stderr)

    def test_help_exits_0(self):
        r = self.run_cli("-h")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage: skerry [Flags]", r.stderr)
        self.assertIn("-service-status", r.stderr)

    def test_service_flags_fail_with_the_launcher_text(self):
        for flag, text in (("-service-status", "show service status err"), ("-service-install", "install service err"),
                           ("-service-uninstall", "uninstall service err"), ("-service-start", "start service err"),
                           ("-service-stop", "stop service err"), ("-service-restart", "restart service err")):
            r = self.run_cli(flag, raw=True)
            self.assertEqual(r.returncode, 1, flag)
            self.assertRegex(r.stderr.decode(), r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d %s: %s\r\n" % (text, NO_SERVICE))

    def test_first_service_flag_in_the_fixed_order_acts(self):
        r = self.run_cli("-service-restart", "-service-install", "-service-status")
        self.assertIn("show service status err", r.stderr)
        self.assertNotIn("install service err", r.stderr)

    def test_launcher_log_is_appended_with_the_program_path(self):
        self.run_cli("version")
        self.run_cli("version")
        log = os.path.join(self.env["SKERRY_INSTALL_DIR"], "install.log")
        with open(log, newline="") as f:
            lines = [l for l in f.read().split("\n") if l]
        self.assertEqual(len(lines), 2)
        self.assertTrue(all(l.endswith("path: %s\r" % os.path.realpath(BIN)) for l in lines), lines)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode) & 0o027, 0)

    def test_launcher_log_is_never_written_through_a_link_or_into_a_special_file(self):
        install = self.env["SKERRY_INSTALL_DIR"]
        log = os.path.join(install, "install.log")
        target = self.path("target")
        cases = [("link", lambda: os.symlink(target, log), "a symbolic link, not followed"),
                 ("dangling link", lambda: os.symlink(self.path("created"), log), "a symbolic link, not followed"),
                 ("fifo", lambda: os.mkfifo(log), "not a regular file"),
                 ("fifo with a reader", lambda: os.mkfifo(log), "not a regular file"),
                 ("directory", lambda: os.mkdir(log), "Is a directory")]
        for name, plant, why in cases:
            with self.subTest(name):
                shutil.rmtree(install, ignore_errors=True)
                os.makedirs(install)
                if os.path.lexists(self.path("created")):
                    os.remove(self.path("created"))
                with open(target, "w") as f:
                    f.write("keep\n")
                plant()
                reader = os.open(log, os.O_RDONLY | os.O_NONBLOCK) if name == "fifo with a reader" else None
                try:
                    r = self.run_cli("version", timeout=30)
                finally:
                    if reader is not None:
                        os.close(reader)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn("open %s: %s" % (log, why), r.stderr)
                with open(target) as f:
                    self.assertEqual(f.read(), "keep\n")
                self.assertFalse(os.path.exists(self.path("created")))

    def test_a_user_runs_a_binary_in_a_directory_only_root_may_write(self):
        self.assertEqual(os.geteuid(), 0, "needs root to make a root-owned binary and drop to nobody")
        bindir = self.path("bin")
        os.mkdir(bindir)
        shutil.copy(BIN, bindir)
        os.chmod(self.home, 0o755)
        os.chmod(bindir, 0o755)
        user_home = self.path("user")
        os.mkdir(user_home)
        os.chown(user_home, 65534, 65534)
        config = self.write("user/skerry.yml", "name: skerry\n")
        os.chown(config, 65534, 65534)
        env = dict(self.env, HOME=user_home)
        env.pop("SKERRY_INSTALL_DIR")
        env.pop("XDG_STATE_HOME", None)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            os.path.join(bindir, os.path.basename(BIN)), "-path.home", user_home, "-c", config,
                            "test", "config"], capture_output=True, text=True, env=env, timeout=60,
                           stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Config OK", r.stdout)
        self.assertFalse(os.path.exists(os.path.join(bindir, "install.log")))
        log = os.path.join(user_home, ".local", "state", "skerry", "install.log")
        self.assertEqual(os.stat(log).st_uid, 65534)


class CommandsTest(Base):
    def test_version_line(self):
        r = self.run_cli("version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"^skerry version 1\.1\.1 \(amd64\), keelson 1\.1\.1 \[[0-9a-f]* built "
                                   r"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \+0000 UTC|unknown)\]\n$")

    def test_config_ok_and_its_failures(self):
        r = self.check_config()
        self.assertEqual((r.returncode, r.stdout), (0, "Config OK\n"), r.stderr)

        self.write("skerry.yml", "a: [1\n")
        r = self.check_config()
        self.assertEqual(r.returncode, 1)
        self.assertNotIn("Config OK", r.stdout)
        self.assertRegex(r.stderr, r"(?m)^Exiting: error loading config file: .+\n")

        r = self.check_config("-c", "missing.yml")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Exiting: error loading config file: open %s: No such file or directory\n"
                      % self.path("missing.yml"), r.stderr)

    def test_test_output_prints_nothing(self):
        r = self.run_cli("-path.home", self.home, "test", "output")
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_setup_with_deprecated_flag(self):
        r = self.run_cli("-path.home", self.home, "setup", "--template")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Flag --template has been deprecated, please use --index-management instead", r.stderr)

    def test_command_line_errors_of_the_tree(self):
        for args in (["nosuch"], ["version", "--nosuch"], ["run", "-service-status"]):
            r = self.run_cli("-path.home", self.home, *args)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn("Error: unknown", r.stderr)

    def test_completion(self):
        for args in ([], ["bash", "zsh"], ["fish"]):
            r = self.run_cli("completion", *args)
            self.assertEqual(r.returncode, 1, args)
        self.assertEqual(self.run_cli("completion").stdout, "Expected one argument with the desired shell\n")
        self.assertEqual(self.run_cli("completion", "fish").stdout,
                         "Unknown shell fish, only bash and zsh are available\n")

        script = self.write("skerry.bash", self.run_cli("completion", "bash").stdout)
        subprocess.run(["bash", "-n", script], check=True)

        def complete(*words):
            line = " ".join(words)
            out = subprocess.run(
                ["bash", "-c", 'source "$1"; COMP_WORDS=(%s); COMP_CWORD=%d; _skerry; echo "${COMPREPLY[*]}"'
                 % (line, len(words) - 1), "_", script], capture_output=True, text=True, check=True)
            return out.stdout.split()

        self.assertEqual(complete("skerry", "te"), ["test"])
        self.assertEqual(sorted(complete("skerry", "")),
                         ["export", "generate", "help", "keystore", "modules", "run", "setup", "test", "version"])
        self.assertEqual(sorted(complete("skerry", "generate", "")), ["fields", "fileset", "module"])
        self.assertIn("--without-documentation", complete("skerry", "generate", "fields", "--with"))
        self.assertEqual(sorted(complete("skerry", "-c", "x.yml", "test", "")), ["config", "output"])
        self.assertIn("--path.home", complete("skerry", "test", "config", "--path.h"))
        self.assertIn("--index-management", complete("skerry", "setup", "--index"))

        zsh = shutil.which("zsh")
        if zsh:
            z = self.write("_skerry", self.run_cli("completion", "zsh").stdout)
            subprocess.run([zsh, "-n", z], check=True)
            with open(z) as f:
                self.assertTrue(f.read().startswith("#compdef skerry\n"))


class ConfigurationTest(Base):
    def loaded_config(self, stderr):
        m = re.search(r"Complete configuration loaded:\n(\{.*?\n\})\n", stderr, re.S)
        self.assertIsNotNone(m, stderr)
        return json.loads(m.group(1))

    def test_path_flags_and_E_win_over_the_file(self):
        self.write("skerry.yml", "path.data: %s\n" % self.path("from-file"))
        for args, want in ((["-E", "path.data=" + self.path("from-E")], "from-E"),
                           (["-path.data", self.path("from-flag")], "from-flag"),
                           (["--path.data", self.path("from-flag2")], "from-flag2"),
                           ([], "from-file")):
            r = self.check_config(*args)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(os.path.isfile(self.path(want, "meta.json")), args)

    def test_config_files_load_once_each_in_order(self):
        self.write("a.yml", "x: a\nonly_a: 1\n")
        self.write("b.yml", "x: b\n")
        r = self.check_config("-e", "-c", "a.yml", "-c", "b.yml", "-c", "a.yml")
        self.assertEqual(r.returncode, 0, r.stderr)
        cfg = self.loaded_config(r.stderr)
        self.assertEqual((cfg["x"], cfg["only_a"]), ("b", 1))

    def test_relative_config_is_read_under_path_config(self):
        os.mkdir(self.path("conf"))
        shutil.move(self.path("skerry.yml"), self.path("conf", "skerry.yml"))
        r = self.check_config("-path.config", self.path("conf"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.check_config().returncode, 1)

    def test_secrets_are_masked_in_the_loaded_configuration(self):
        self.write("skerry.yml", "output:\n  password: hunter2\nmanagement:\n  token: tok123\n")
        r = self.check_config("-e", "-E", "output.secret_key=sk456")
        cfg = self.loaded_config(r.stderr)
        self.assertEqual(cfg["output"], {"password": "xxxxx", "secret_key": "xxxxx"})
        self.assertEqual(cfg["management"]["token"], "xxxxx")
        for secret in ("hunter2", "tok123", "sk456"):
            self.assertNotIn(secret, r.stderr)

    def test_clear_errors(self):
        open(self.path("file"), "w").close()
        os.makedirs(self.path("metadir", "meta.json"))
        cases = (
            (["-E", "path.data=" + self.path("file", "data")],
             "Exiting: error setting default paths: Failed to create data path %s: Not a directory\n"
             % self.path("file", "data")),
            (["-E", "path.data=" + self.path("metadir")],
             "Exiting: drift meta file failed to open: %s is a directory\n" % self.path("metadir", "meta.json")),
            (["-E", "name=[1"], None),
        )
        for args, text in cases:
            r = self.check_config(*args)
            if text is None:
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn('invalid argument "name=[1" for -E flag', r.stderr)
            else:
                self.assertEqual(r.returncode, 1, args)
                self.assertIn(text, r.stderr)

    def test_seccomp_settings_are_checked_at_run(self):
        cases = (
            ("seccomp:\n  default_action: deny\n  syscalls:\n  - names: [read]\n    action: errno\n",
             "Exiting: invalid action: deny accessing 'seccomp.default_action'"),
            ("seccomp:\n  default_action: allow\n", "Exiting: syscalls must not be empty accessing 'seccomp'"),
        )
        for yaml, text in cases:
            self.write("skerry.yml", yaml)
            r = self.run_cli("-path.home", self.home, "run")
            self.assertEqual(r.returncode, 1, yaml)
            self.assertIn(text, r.stderr)


class IdentityTest(Base):
    def meta(self):
        return self.path("data", "meta.json")

    def test_first_run_writes_the_id_and_later_runs_keep_it(self):
        self.assertEqual(self.check_config().returncode, 0)
        with open(self.meta(), "rb") as f:
            body = f.read()
        self.assertRegex(body.decode(), r'^\{"uuid":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-'
                                        r'[0-9a-f]{12}"\}\n$')
        self.assertEqual(stat.S_IMODE(os.stat(self.meta()).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("data")).st_mode), 0o750)
        self.assertEqual(self.check_config().returncode, 0)
        with open(self.meta(), "rb") as f:
            self.assertEqual(f.read(), body)

    def test_existing_files(self):
        os.makedirs(self.path("data"))
        kept = '{"uuid":"11111111-2222-4333-8444-555555555555","extra":true}'
        self.write("data/meta.json", kept)
        self.assertEqual(self.check_config().returncode, 0)
        with open(self.meta()) as f:
            self.assertEqual(f.read(), kept)

        self.write("data/meta.json", '{"uuid":""}')
        self.write("data/meta.json.new", "stale leftover of an interrupted write")
        self.assertEqual(self.check_config().returncode, 0)
        with open(self.meta()) as f:
            self.assertRegex(f.read(), r'^\{"uuid":"[0-9a-f-]{36}"\}\n$')
        with open(self.meta() + ".old") as f:
            self.assertEqual(f.read(), '{"uuid":""}')
        self.assertFalse(os.path.exists(self.meta() + ".new"))

        self.write("data/meta.json", "{not json")
        r = self.check_config()
        self.assertEqual(r.returncode, 1)
        self.assertIn("Exiting: drift meta file reading error: ", r.stderr)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_the_write_is_an_atomic_replacement(self):
        os.makedirs(self.path("data"))
        self.write("data/meta.json", '{"uuid":""}\n')
        trace = self.path("trace")
        # The leak checker of a sanitizer build cannot run under a tracer.
        env = dict(self.env, ASAN_OPTIONS="detect_leaks=0")
        subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,fsync,link,rename,renameat2", "-o", trace,
                        BIN, "-path.home", self.home, "test", "config"], env=env, check=True,
                       capture_output=True)
        with open(trace) as f:
            calls = [l.split(None, 1)[1] for l in f if "meta.json" in l or "fsync" in l]
        meta = self.meta()

        def index(pred, start=0):
            for i in range(start, len(calls)):
                if pred(calls[i]):
                    return i
            self.fail("not found after %d in %s" % (start, calls))

        created = index(lambda c: c.startswith('openat(AT_FDCWD, "%s.new", ' % meta) and "O_EXCL" in c
                        and "0600" in c)
        synced = index(lambda c: c.startswith("fsync("), created)
        linked = index(lambda c: c.startswith('link("%s", "%s.old")' % (meta, meta)), synced)
        renamed = index(lambda c: c.startswith('rename("%s.new", "%s")' % (meta, meta)), linked)
        index(lambda c: c.startswith("fsync("), renamed + 1)

    def test_kill_during_the_write_never_leaves_a_missing_or_torn_file(self):
        os.makedirs(self.path("data"))
        rng = random.Random(11)
        for _ in range(40):
            self.write("data/meta.json", '{"uuid":""}\n')
            p = subprocess.Popen([BIN, "-path.home", self.home, "test", "config"], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=self.env)
            time.sleep(rng.uniform(0, 0.08))
            p.send_signal(signal.SIGKILL)
            p.wait()
            with open(self.meta()) as f:
                uuid = json.loads(f.read())["uuid"]
            self.assertIn(len(uuid), (0, 36))


class SignalTest(Base):
    def test_ctrl_c_at_the_hidden_prompt_gives_the_echo_back(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        p = subprocess.Popen([BIN, "-path.home", self.home, "keystore", "add", "--force", "K"], stdin=slave,
                             stdout=slave, stderr=slave, env=self.env, preexec_fn=controlling_terminal)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        seen = b""
        deadline = time.monotonic() + 30
        while b"Enter value for K: " not in seen and time.monotonic() < deadline:
            if select.select([master], [], [], 0.2)[0]:
                seen += os.read(master, 4096)
        self.assertIn(b"Enter value for K: ", seen)
        # The prompt is written just before echo goes off: wait for that.
        while termios.tcgetattr(slave)[3] & termios.ECHO and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.write(master, b"\x03")
        self.assertEqual(p.wait(timeout=30), -signal.SIGINT)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO, "echo is back on")

    def test_terminate_stops_the_agent_once_and_exits_0(self):
        p = self.start("run")
        self.wait_log("skerry start running.")
        self.wait_stop_paths()
        p.send_signal(signal.SIGTERM)
        time.sleep(0.01)
        try:
            p.send_signal(signal.SIGTERM)
        except ProcessLookupError:
            pass
        self.assertEqual(p.wait(timeout=30), 0, self.log())
        log = self.log()
        self.assertEqual(log.count("Received sigterm/sigint, stopping"), 1, log)
        self.assertIn("skerry stopped.", log)

    def test_max_procs_sizes_pools_and_never_pins_the_agent(self):
        cases = [("", 1), ("max_procs: 3\n", 3), ("max_procs: 0\n", len(os.sched_getaffinity(0)))]
        for text, limit in cases:
            with self.subTest(text=text):
                cfg = self.write("procs.yml", text)
                p = self.start("run", "-c", cfg)
                self.wait_log("skerry start running.")
                self.wait_stop_paths()
                self.assertEqual(os.sched_getaffinity(p.pid), os.sched_getaffinity(0))
                self.assertRegex(self.log(), r'"max_procs": ?%d\b' % limit)
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=30), 0, self.log())

    def test_bare_program_runs_the_agent_and_hangup_stops_it(self):
        p = self.start()
        self.wait_log("skerry start running.")
        self.wait_stop_paths()
        p.send_signal(signal.SIGHUP)
        self.assertEqual(p.wait(timeout=30), 0, self.log())
        self.assertIn("Received sighup, stopping", self.log())

    def test_failed_start_up_still_logs_the_stop_line(self):
        self.write("skerry.yml", "seccomp:\n  default_action: allow\n")
        p = self.start("run")
        self.assertEqual(p.wait(timeout=30), 1)
        self.assertIn("skerry stopped.", self.log())


class HostFactsTest(Base):
    def free_port(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def get(self, port, path, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            r = subprocess.run(["curl", "-sf", "http://localhost:%d%s" % (port, path)], capture_output=True,
                               text=True)
            if r.returncode == 0:
                return json.loads(r.stdout)
            if time.monotonic() > deadline:
                self.fail("no answer from %s: %s\n%s" % (path, r.stderr, self.log()))
            time.sleep(0.05)

    def test_state_and_stats_come_from_the_host_provider(self):
        port = self.free_port()
        cfg = self.write("http.yml", "http: {port: %d}\n" % port)
        p = self.start("run", "-c", cfg)
        self.wait_log("skerry start running.")
        state = self.get(port, "/state")
        host = state["host"]
        self.assertEqual(host["os"]["kernel"], os.uname().release)
        self.assertEqual(host["architecture"], os.uname().machine)
        self.assertEqual(host["hostname"], subprocess.run(["hostname"], capture_output=True,
                                                          text=True).stdout.strip())
        self.assertEqual(host["os"]["family"], "debian")
        with open("/etc/machine-id") as f:
            self.assertEqual(host["id"], f.read().strip())
        self.assertNotIn("name", host)
        self.assertNotIn("kernel", host)
        for key in ("architecture", "name", "os", "id"):
            self.assertNotIn(key, state)

        stats = self.get(port, "/stats")
        ticks = stats["drift"]["cpu"]["total"]["ticks"]
        self.assertIsInstance(ticks, int)
        self.assertEqual(ticks, stats["drift"]["cpu"]["user"]["ticks"] + stats["drift"]["cpu"]["system"]["ticks"])
        self.assertIsInstance(stats["drift"]["cpu"]["total"]["value"], (int, float))
        with open("/proc/%d/status" % p.pid) as f:
            vmrss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) * 1024
        rss = stats["memstats"]["rss"]
        self.assertGreater(rss, 0)
        self.assertLess(abs(rss - vmrss), vmrss // 2)
        self.assertGreater(stats["drift"]["handles"]["open"], 2)

        log = self.log()
        self.assertRegex(log, r'Host info\t.*"name": ?"%s"' % re.escape(host["hostname"]))
        line = re.search(r'Process info\t.*', log)
        self.assertIsNotNone(line, log)
        self.assertRegex(line.group(0), r'"pid": ?%d' % p.pid)
        with open("/proc/%d/status" % p.pid) as f:
            mask = int(re.search(r"CapEff:\s+([0-9a-f]+)", f.read()).group(1), 16)
        # The capability sets and the seccomp mode ride along; the arguments
        # never do.
        self.assertRegex(line.group(0), r'"seccomp": ?\{"mode": ?"(disabled|strict|filter)"')
        self.assertIn('"capabilities"', line.group(0))
        if mask & 1:
            self.assertRegex(line.group(0), r'"effective": ?\["CAP_CHOWN"')
        else:
            self.assertRegex(line.group(0), r'"effective": ?\[(?!"CAP_CHOWN")')
        self.assertNotIn('"args"', line.group(0))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0, self.log())

    def test_own_figures_when_started_through_a_link(self):
        port = self.free_port()
        cfg = self.write("http.yml", "http: {port: %d}\n" % port)
        link = self.path("sk-link")
        os.symlink(BIN, link)
        p = self.start("run", "-c", cfg, binary=link)
        self.wait_log("skerry start running.")
        for _ in range(2):
            stats = self.get(port, "/stats")
            self.assertIsInstance(stats["cpu"]["process"], (int, float))
            self.assertIsInstance(stats["cpu"]["total"], (int, float))
            self.assertGreater(stats["memstats"]["rss"], 0)
            self.assertIsInstance(stats["drift"]["cpu"]["total"]["ticks"], int)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0, self.log())
        self.assertNotIn("cannot find matching process", self.log())


    def test_process_cpu_while_busy_is_what_proc_shows(self):
        # The agent kept busy reading lines that a thread appends.
        port = self.free_port()
        log = self.path("busy.log")
        cfg = self.write("http.yml", "http: {port: %d}\n"
                         "tasks:\n  - {task_id: busy, input: {type: log, paths: ['%s'], scan_frequency: 100ms},"
                         " output: {console: {}}}\n" % (port, log.replace(".", "\\.")))
        p = self.start("run", "-c", cfg)
        self.wait_log("skerry start running.")
        feeder = cpuload.Feeder(log)
        self.addCleanup(feeder.stop)

        self.get(port, "/stats")
        for _ in range(3):
            t0, used0 = time.monotonic(), cpuload.cpu_seconds(p.pid)
            time.sleep(2)
            stats = self.get(port, "/stats")
            share = (cpuload.cpu_seconds(p.pid) - used0) / (time.monotonic() - t0)
            # Cores, as the host's total beside it.
            process, total = stats["cpu"]["process"], stats["cpu"]["total"]
            self.assertGreater(share, 0.1, "the agent is not busy")
            self.assertGreater(process, share / 2, (process, share))
            self.assertLess(process, share * 2, (process, share))
            self.assertGreater(total, process * 0.8, (process, total))
        feeder.stop()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0, self.log())


class ExampleTest(Base):
    def test_the_example_ships_log_files_and_leaves_rotated_gz_copies(self):
        import gzip
        logs = self.path("examples", "logs")
        os.makedirs(logs)
        lines = ["example line %d" % i for i in range(5)]
        with open(os.path.join(logs, "app.log"), "w") as f:
            f.write("".join(l + "\n" for l in lines))
        with gzip.open(os.path.join(logs, "app.log.1.gz"), "wt") as f:
            f.write("rotated line\n")
        env = dict(self.env, SKERRY_EXAMPLES=self.path("examples"))
        example = os.path.join(os.environ["SKERRY_SOURCE_DIR"], "examples", "skerry.yml")
        out = open(self.path("agent.out"), "w+")
        self.addCleanup(out.close)
        err = open(self.path("agent.err"), "w")
        self.addCleanup(err.close)
        p = subprocess.Popen([BIN, "-path.home", self.path("examples"), "-c", example, "run"], stdout=out,
                             stderr=err, env=env, stdin=subprocess.DEVNULL)
        self.addCleanup(lambda: p.poll() is None and p.kill())

        def shipped():
            out.seek(0)
            return [json.loads(l)["@raw"] for l in out.read().splitlines() if l.startswith("{")]
        deadline = time.monotonic() + 30
        while len(shipped()) < len(lines) and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.05)
        self.assertEqual(sorted(shipped()), sorted(lines), self.log())
        self.wait_stop_paths()
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0, self.log())
        self.assertNotIn("app.log.1.gz", self.log())


if __name__ == "__main__":
    unittest.main(verbosity=2)
