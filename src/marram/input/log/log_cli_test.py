"""The log input of the built agent on real filesystems (the disk the build
lives on, an ext4 disk of the test's own and tmpfs): a file reborn under the
inode of a deleted one, the stored offset past lines the harvester skips, and
settings refused at start."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
DISK = os.environ["SKERRY_DISK_DIR"]
TMPFS = "/dev/shm"
LOGROTATE = "/usr/sbin/logrotate"
# Set once the test runs in a mount namespace of its own.
OWN_NAMESPACE = "SKERRY_LOGINPUT_OWN_NAMESPACE"


def fs_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def inode(path):
    st = os.stat(path)
    return st.st_dev, st.st_ino


class Agent:
    """One run of the agent; collects the "@raw" text of every event it
    writes to standard output."""

    def __init__(self, test, home):
        self.home = home
        self.lines = []
        self.lock = threading.Lock()
        self.err = open(os.path.join(home, "agent.err"), "w+")
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen([BIN, "--path.home", home], stdout=subprocess.PIPE, stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=agent_env(home))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            raw = json.loads(line).get("@raw")
            with self.lock:
                self.lines.append(raw)

    def events(self):
        with self.lock:
            return list(self.lines)

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def stop(self, test):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.reader.join(timeout=10)
            self.proc.stdout.close()
        test.assertEqual(code, 0, self.log()[-3000:])

    def holds_open(self, path):
        fd_dir = "/proc/%d/fd" % self.proc.pid
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) == path:
                    return True
            except OSError:
                pass
        return False


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


class LogInputCase(unittest.TestCase):
    def make_home(self, base):
        self.assertTrue(os.path.isdir(base), base)
        home = tempfile.mkdtemp(prefix="skerry-loginput-", dir=base)
        self.addCleanup(shutil.rmtree, home, True)
        os.makedirs(os.path.join(home, "logs"))
        return home

    def configure(self, home, pattern=r"^app\.log$", extra="", logging="level: info"):
        logs = os.path.join(home, "logs")
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write("logging: {%s, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input:\n"
                    "      type: log\n"
                    "      paths: ['%s/%s']\n"
                    "      scan_frequency: 200ms\n"
                    "      backoff: 10ms\n"
                    "      max_backoff: 50ms\n"
                    "%s"
                    "    output: {console: {}}\n" % (logging, logs, pattern, extra))

    def path(self, home, name):
        return os.path.join(home, "logs", name)

    def write(self, path, lines, mode="w"):
        with open(path, mode) as f:
            f.write("".join(line + "\n" for line in lines))

    def offsets(self, home):
        try:
            with open(os.path.join(home, "data", "registry", "t", "data.json")) as f:
                return {s["source"]: s["offset"] for s in json.load(f)}
        except (OSError, ValueError):
            return {}

    def wait(self, what, pred, agent, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.02)
        self.fail("%s; events %d; agent log:\n%s" % (what, len(agent.events()), agent.log()[-3000:]))

    def wait_events(self, agent, n):
        self.wait("%d events" % n, lambda: len(agent.events()) >= n, agent)
        time.sleep(0.2)  # a line sent twice would arrive by now

    def wait_offset(self, agent, home, path):
        size = os.path.getsize(path)
        self.wait("registry offset %d of %s" % (size, path), lambda: self.offsets(home).get(path) == size, agent)

    def replace_reusing_inode(self, path, lines):
        """Deletes path and creates a new file there that gets the deleted
        file's inode, then writes lines into it. Files that get another free
        inode first are kept aside (empty) so that the freed one comes up."""
        old = inode(path)
        os.remove(path)
        for i in range(64):
            open(path, "x").close()
            if inode(path) == old:
                self.write(path, lines, "a")
                return True
            os.rename(path, os.path.join(os.path.dirname(path), "held-%d" % i))
        return False


def run_quietly(args):
    r = subprocess.run(args, capture_output=True, text=True)
    if r.returncode != 0:
        raise OSError("%s: %s" % (" ".join(args), (r.stdout + r.stderr).strip()))


def make_own_disk(test):
    """A new ext4 filesystem on a loop device, mounted in the test's own
    mount namespace: no other process creates files on it, so a freed inode
    goes to the test's next new file. OSError says why there is none."""
    if os.environ.get(OWN_NAMESPACE) != "1":
        raise OSError("no mount namespace of the test's own (it needs root)")
    mnt = tempfile.mkdtemp(prefix="skerry-loginput-disk-", dir=DISK)
    image = mnt + ".img"
    try:
        with open(image, "wb") as f:
            f.truncate(32 << 20)
        # 256-byte inodes keep birth times; the journal lets ext4 hand out
        # a freed inode again at once.
        run_quietly(["/usr/sbin/mkfs.ext4", "-q", "-F", "-I", "256", "-m", "0", "-O", "has_journal", image])
        run_quietly(["/usr/bin/mount", "-t", "ext4", "-o", "loop", image, mnt])
    except OSError:
        os.rmdir(mnt)
        raise
    finally:
        if os.path.exists(image):
            os.remove(image)  # the loop device holds it while mounted
    test.addCleanup(os.rmdir, mnt)
    test.addCleanup(subprocess.call, ["/usr/bin/umount", "-l", mnt])
    return mnt


class RebornFileTest(LogInputCase):
    """A new file that gets the inode of a deleted, fully read one is read
    from its start: every line of it arrives once.

    On a disk of the test's own the freed inode always comes up; on the
    build's disk, where the tests beside this one create files too, a case
    is run afresh when one of them took it first."""

    def setUp(self):
        try:
            self.base, self.runs = make_own_disk(self), 1
        except OSError as e:
            print("on the build's disk, shared:", e, file=sys.stderr)
            self.base, self.runs = DISK, 4
        self.assertEqual(fs_type(self.base), "ext2/ext3", "%s is to be on ext4" % self.base)

    def afresh(self, case, *args):
        """Runs case(home, *args) on a new home until the inode was handed
        on (case gives True)."""
        for _ in range(self.runs):
            if case(self.make_home(self.base), *args):
                return
        self.fail("the new file never got the inode of the file deleted before it")

    def test_replaced_while_the_agent_is_stopped(self):
        for count in (2000, 1000):  # larger than the old file, and exactly as large
            with self.subTest(new_lines=count):
                self.afresh(self.replaced_while_stopped, count)

    def replaced_while_stopped(self, home, count):
        old = ["old-%05d" % i for i in range(1000)]
        self.configure(home)
        app = self.path(home, "app.log")
        self.write(app, old)
        first = Agent(self, home)
        self.wait_events(first, len(old))
        self.wait_offset(first, home, app)
        first.stop(self)
        self.assertEqual(first.events(), old)

        time.sleep(0.05)  # birth times tick with the filesystem's clock
        new = ["new-%05d" % i for i in range(count)]
        if not self.replace_reusing_inode(app, new):
            return False
        second = Agent(self, home)
        self.wait_events(second, len(new))
        self.wait_offset(second, home, app)
        second.stop(self)
        self.assertEqual(second.events(), new)
        return True

    def test_replaced_while_the_agent_runs_under_close_inactive(self):
        self.afresh(self.replaced_while_running)

    def replaced_while_running(self, home):
        self.configure(home, extra="      close_inactive: 1s\n")
        app = self.path(home, "app.log")
        old = ["old-%05d" % i for i in range(1000)]
        new = ["new-%05d" % i for i in range(2000)]
        self.write(app, old)
        agent = Agent(self, home)
        try:
            self.wait_events(agent, len(old))
            self.wait_offset(agent, home, app)
            self.wait("the harvester closing the file", lambda: not agent.holds_open(app), agent)
            time.sleep(0.05)
            if not self.replace_reusing_inode(app, new):
                return False
            self.wait_events(agent, len(old) + len(new))
            self.wait_offset(agent, home, app)
        finally:
            agent.stop(self)
        self.assertEqual(agent.events(), old + new)
        return True

    def test_logrotate_twice_while_the_agent_is_stopped(self):
        self.assertTrue(os.access(LOGROTATE, os.X_OK), "logrotate is a dependency of these tests")
        self.afresh(self.logrotate_twice)

    def logrotate_twice(self, home):
        # The rotated file is read too: its state is the one whose inode the
        # second rotation's new file gets.
        self.configure(home, pattern=r"^app\.log(\.1)?$")
        app, rotated = self.path(home, "app.log"), self.path(home, "app.log.1")
        earlier = ["z-%05d" % i for i in range(300)]
        current = ["a-%05d" % i for i in range(500)]
        self.write(rotated, earlier)
        self.write(app, current)
        first = Agent(self, home)
        self.wait_events(first, len(earlier) + len(current))
        self.wait_offset(first, home, rotated)
        self.wait_offset(first, home, app)
        first.stop(self)
        deleted_first = inode(rotated)

        # logrotate's own files go to tmpfs, so that they take no inode of
        # the disk.
        scratch = tempfile.mkdtemp(prefix="skerry-logrotate-", dir=TMPFS)
        self.addCleanup(shutil.rmtree, scratch, True)
        conf = os.path.join(scratch, "lr.conf")
        with open(conf, "w") as f:
            f.write("%s {\n  create\n  rotate 1\n  missingok\n}\n" % app)

        def rotate():
            r = subprocess.run([LOGROTATE, "-f", "-s", os.path.join(scratch, "lr.state"), conf],
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stderr)

        between = ["b-%05d" % i for i in range(400)]
        latest = ["c-%05d" % i for i in range(600)]
        rotate()
        self.write(app, between, "a")
        rotate()
        self.write(app, latest, "a")
        if inode(app) != deleted_first:
            return False  # another process on this disk took the freed inode first

        second = Agent(self, home)
        self.wait_events(second, len(between) + len(latest))
        self.wait_offset(second, home, app)
        self.wait_offset(second, home, rotated)
        second.stop(self)
        events = second.events()
        self.assertEqual([e for e in events if e.startswith("c-")], latest)
        self.assertEqual([e for e in events if e.startswith("b-")], between)
        self.assertEqual(len(events), len(between) + len(latest))
        return True


class SkippedLinesTest(LogInputCase):
    """After a clean stop on a file whose last lines were skipped, the stored
    offset is the file's size, and a restart reads nothing again."""

    FILTER = "      json: {}\n      filter: {expr: '$code > 5'}\n"
    CASES = (
        ("filtered", FILTER, '{"code":1}'),
        ("not evaluable", FILTER, '{"level":"x"}'),
        ("unparsable", "      json: {discard_on_failure: true}\n", "not json"),
        # A timeout stage reads on a thread of its own: the skipped lines'
        # offset goes out at the stop.
        ("filtered behind a multiline timeout",
         FILTER + "      multiline: {pattern: '^\\s', negate: false, match: after, timeout: 50ms}\n", '{"code":1}'),
    )

    def test_skipped_last_lines(self):
        for base in (DISK, TMPFS):
            for name, extra, skipped in self.CASES:
                with self.subTest(fs=fs_type(base), case=name):
                    self.run_case(base, extra, skipped)

    def run_case(self, base, extra, skipped):
        home = self.make_home(base)
        self.configure(home, extra=extra, logging="level: debug, selectors: [harvester, log.input]")
        app = self.path(home, "app.log")
        self.write(app, ['{"code":7}'] + [skipped] * 1000)
        size = os.path.getsize(app)
        first = Agent(self, home)
        self.wait_events(first, 1)
        # Lines whose filter cannot be evaluated are logged a few a minute, so
        # the end of the file tells that every line was read.
        self.wait("every line read", lambda: "End of file reached: %s" % app in first.log(), first)
        first.stop(self)
        self.assertEqual(len(first.events()), 1)
        self.assertEqual(self.offsets(home).get(app), size)

        second = Agent(self, home)
        self.wait("the restarted scan", lambda: "File didn't change: %s" % app in second.log(), second)
        second.stop(self)
        self.assertEqual(second.events(), [])
        self.assertNotIn("Harvester started for file", second.log())
        self.assertEqual(self.offsets(home).get(app), size)


class RefusedSettingsTest(LogInputCase):
    """Settings every harvester would fail on fail the task's start, and the configuration test."""

    CASES = (
        ("harvester_buffer_size: 0", "harvester_buffer_size must be at least 1: 0"),
        ("filter: {expr: '$a = $b'}",
         "init filter reader error while validate postfix exp: only one of operands ($b, $a) may be a key of json "
         "has prefix $"),
        ("filter: {expr: '1 > 2'}",
         "init filter reader error while validate postfix exp: one of operands (2, 1) must be a key of json has "
         "prefix $"),
        ("json: {parse_type: bogus}", "unknown parse_type: bogus"),
        # The configuration library's own text, with the path in the task's
        # section.
        ("max_bytes: 0", "zero value accessing 'max_bytes' (source:'"),
    )

    def test_the_start_logs_the_text_and_test_config_exits_1_with_it(self):
        home = self.make_home(DISK)
        self.write(self.path(home, "app.log"), ["never read"])
        for setting, text in self.CASES:
            self.configure(home, extra="      %s\n" % setting)
            with self.subTest(setting=setting):
                r = subprocess.run([BIN, "-e", "--path.home", home, "test", "config"], capture_output=True, text=True,
                                   env=agent_env(home), stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("\nExiting: input of task t: %s" % text, r.stderr)
                self.assertNotIn("Config OK", r.stdout)
                # The agent runs on without the task.
                agent = Agent(self, home)
                refused = lambda: [l for l in agent.log().splitlines() if "\tERROR\t" in l and
                                   "Error creating input from config: " + text in l and '{"task_id": "t"}' in l]
                self.wait("the task's refusal", refused, agent)
                self.wait("the end of the start", lambda: "start task completed. Enabled : 0" in agent.log(), agent)
                self.assertIsNone(agent.proc.poll())
                agent.stop(self)
                self.assertEqual(agent.events(), [])


def own_namespace_possible():
    return os.geteuid() == 0 and subprocess.call(
        ["unshare", "-m", "--propagation", "private", "true"], stderr=subprocess.DEVNULL) == 0


if __name__ == "__main__":
    if os.environ.get(OWN_NAMESPACE) is None and own_namespace_possible():
        # Into a mount namespace of the test's own, so that its disks are
        # seen by it and its agents only and go with it however it ends.
        env = dict(os.environ, **{OWN_NAMESPACE: "1"})
        sys.exit(subprocess.call(["unshare", "-m", "--propagation", "private", sys.executable] + sys.argv, env=env))
    unittest.main(verbosity=2)
