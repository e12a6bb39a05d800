"""The spool queue in the built agent: the log input into the file output
through a spool file; the agent killed with SIGKILL at random moments and
restarted loses no line its input had acknowledged; a full disk (a 2 MiB
tmpfs mounted in a private mount namespace) and a full bounded file block
publishing until the output acknowledges; a damaged spool file is reported
with its name and the agent goes on delivering; a missing spool directory
is made."""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ["SKERRY_BIN"]
DISK = os.environ["SKERRY_DISK_DIR"]
PVDUMP = os.environ["SKERRY_PVDUMP"]


def agent_env(home):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


class Home:
    """An agent home whose one task reads logs/app.log into the file output
    out/out through the spool file at spool."""

    def __init__(self, test, base, spool=None, size="8MiB", queue_extra=""):
        self.dir = tempfile.mkdtemp(prefix="skerry-spool-", dir=base)
        test.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, "logs"))
        self.app = os.path.join(self.dir, "logs", "app.log")
        self.out = os.path.join(self.dir, "out")
        self.spool = spool or os.path.join(self.dir, "spool.dat")
        with open(os.path.join(self.dir, "skerry.yml"), "w") as f:
            f.write("logging: {level: info, to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input:\n"
                    "      type: log\n"
                    "      paths: ['%s']\n"
                    "      scan_frequency: 200ms\n"
                    "      backoff: 10ms\n"
                    "      max_backoff: 50ms\n"
                    "    output:\n"
                    "      file:\n"
                    "        path: '%s'\n"
                    "        filename: out\n"
                    "        rotate_every_kb: 1048576\n"
                    # Every start begins a new file: keep one per run.
                    "        number_of_files: 1024\n"
                    "        backoff: {init: 50ms, max: 200ms}\n"
                    "        queue: {spool: {file: {path: '%s', size: %s%s}}}\n"
                    % (self.app, self.out, self.spool, size, queue_extra))

    def output_lines(self):
        # The output rotates its files while we read: a file renamed under
        # us means the listing is stale, so read them all again.
        for _ in range(50):
            try:
                return self.read_output_lines()
            except FileNotFoundError:
                continue
        return self.read_output_lines()

    def read_output_lines(self):
        lines = []
        if not os.path.isdir(self.out):
            return lines
        for name in sorted(os.listdir(self.out)):
            if not name.startswith("out"):
                continue
            with open(os.path.join(self.out, name), errors="replace") as f:
                for line in f:
                    # A line the kill cut short has the next run's first
                    # line appended to it.
                    at = line.rfind('{"@timestamp"')
                    try:
                        lines.append(json.loads(line[max(at, 0):])["@raw"])
                    except (ValueError, KeyError):
                        pass
        return lines

    def acknowledged(self):
        """The offset of app.log the registry holds: everything before it
        was acknowledged to the input."""
        try:
            with open(os.path.join(self.dir, "data", "registry", "t", "data.json")) as f:
                for s in json.load(f):
                    if s["source"] == self.app:
                        return s["offset"]
        except (OSError, ValueError):
            pass
        return 0


class Agent:
    def __init__(self, test, home, argv_prefix=()):
        self.err = open(os.path.join(home.dir, "agent-%d.err" % time.monotonic_ns()), "w+")
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen(list(argv_prefix) + [BIN, "--path.home", home.dir], stdout=subprocess.DEVNULL,
                                     stderr=self.err, stdin=subprocess.DEVNULL, env=agent_env(home.dir))
        # A test that ends early leaves no agent behind.
        test.addCleanup(self.reap)

    def reap(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def log(self):
        self.err.seek(0)
        return self.err.read()

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self, test):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        test.assertEqual(code, 0, self.log()[-3000:])


class Writer:
    """Appends numbered lines to a file until stopped."""

    def __init__(self, path, pace=0.01):
        self.path, self.pace, self.n = path, pace, 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        with open(self.path, "a") as f:
            while not self.stopped.is_set():
                for _ in range(20):
                    f.write("line-%07d %s\n" % (self.n, "x" * 40))
                    self.n += 1
                f.flush()
                time.sleep(self.pace)

    def stop(self):
        self.stopped.set()
        self.thread.join()


def lines_of(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f]


class SpoolCase(unittest.TestCase):
    def wait(self, what, pred, agent, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.05)
        self.fail("%s; agent log:\n%s" % (what, agent.log()[-4000:]))

    def spooling(self, home, lines):
        """An agent on home that has spooled lines, none of them delivered
        (the output blocked)."""
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        with open(home.out, "w") as f:
            f.write("blocked\n")
        agent = Agent(self, home)
        self.wait("every line spooled", lambda: home.acknowledged() == os.path.getsize(home.app), agent)
        return agent

    def spooled(self, lines, queue_extra=""):
        """A spool file holding lines, none of them delivered, written by an
        agent since stopped: its path."""
        home = Home(self, DISK, queue_extra=queue_extra)
        self.spooling(home, lines).stop(self)
        return home.spool

    def start_on(self, spool, queue_extra=""):
        """An agent started on a copy of the spool bytes, with an empty log
        that two lines are appended to once it runs."""
        home = Home(self, DISK, queue_extra=queue_extra)
        open(home.app, "w").close()
        with open(home.spool, "wb") as f:
            f.write(spool)
        agent = Agent(self, home)
        after = ["after-%d-%d" % (os.getpid(), i) for i in range(2)]
        with open(home.app, "a") as f:
            f.write("".join(l + "\n" for l in after))
        return home, agent, after


def spool_errors(agent, home):
    """The ERROR lines that name the spool file."""
    return [l for l in agent.log().splitlines() if "\tERROR\t" in l and home.spool in l]


# How an ERROR about a damaged spool file counts the events it lost.
LOST = [(re.compile(r"(\d+) events from event \d+ on could not be read"), None),
        (re.compile(r"No event was lost"), 0),
        (re.compile(r"the (\d+) events it held that were not handed out yet are lost"), None),
        (re.compile(r"are lost, how many cannot be read from it"), -1)]


def lost_counts(lines):
    """Per line, the events it says were lost (-1: not known), or nothing
    for a line that gives no count."""
    out = []
    for l in lines:
        for pat, fixed in LOST:
            m = pat.search(l)
            if m:
                out.append(fixed if fixed is not None else int(m.group(1)))
                break
    return out


class KillTest(SpoolCase):
    RUNS = 50

    def test_acknowledged_lines_survive_kill_9(self):
        home = Home(self, DISK, os.path.join(DISK, "spool-kill-%d.dat" % os.getpid()))
        self.addCleanup(lambda: [os.path.exists(p) and os.remove(p) for p in (home.spool, home.spool + ".lock")])
        open(home.app, "w").close()
        writer = Writer(home.app)
        rng = random.Random(64)
        acked_at_kill = []
        try:
            for run in range(self.RUNS):
                before = home.acknowledged()
                agent = Agent(self, home)
                if run % 2:
                    # Once it acknowledged more: however slow the machine,
                    # half the kills fall among acknowledged lines.
                    self.wait("more lines acknowledged", lambda: home.acknowledged() > before, agent)
                    time.sleep(rng.uniform(0, 0.3))
                else:
                    time.sleep(rng.uniform(0.3, 1.6))
                agent.kill()
                acked_at_kill.append(home.acknowledged())
        finally:
            writer.stop()
        self.assertGreater(max(acked_at_kill), 0, "no line was ever acknowledged")
        # A last run reads the rest and empties the spool.
        with open(home.app, "rb") as f:
            data = f.read()
        agent = Agent(self, home)
        def missing():
            return set(lines_of(home.app)) - set(home.output_lines())
        self.wait("every line in the output", lambda: not missing(), agent, timeout=240)
        agent.stop(self)
        out = set(home.output_lines())
        for offset in acked_at_kill:
            acked = data[:offset].decode().splitlines()
            missing = [l for l in acked if l not in out]
            self.assertEqual(missing[:5], [], "lines acknowledged before a kill are lost")


class FullDiskTest(SpoolCase):
    """The output cannot write until its directory appears: the spool fills,
    its flushes fail, and once the output works every line arrives."""

    def blocked_output(self, home):
        # The output's directory is a regular file for now: it cannot open.
        with open(home.out, "w") as f:
            f.write("not a directory\n")

    def release_output(self, home):
        os.remove(home.out)
        # The output's next try may make the directory first.
        os.makedirs(home.out, exist_ok=True)

    def check_full_then_resume(self, home, agent, lines):
        self.wait("the flush failure", lambda: "Spool flush failed with: " in agent.log(), agent)
        self.release_output(home)
        self.wait("every line in the output", lambda: set(lines) <= set(home.output_lines()), agent, timeout=120)
        agent.stop(self)
        # A full file or disk is no damage: the file is kept.
        self.assertNotIn(".corrupted", agent.log())

    def test_bounded_file(self):
        # The smallest file: 1 MiB holds a few thousand of these lines.
        home = Home(self, DISK, size="1MiB")
        lines = ["full-%06d %s" % (i, "z" * 200) for i in range(12000)]
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        self.blocked_output(home)
        agent = Agent(self, home)
        self.check_full_then_resume(home, agent, lines)

    def test_stop_while_full_then_resume(self):
        """A stop while the bounded file is full and the output blocked
        ends cleanly; the next run delivers every line."""
        home = Home(self, DISK, size="1MiB")
        lines = ["stop-%06d %s" % (i, "y" * 200) for i in range(12000)]
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        self.blocked_output(home)
        agent = Agent(self, home)
        self.wait("the flush failure", lambda: "Spool flush failed with: " in agent.log(), agent)
        agent.stop(self)
        self.assertNotIn("AddressSanitizer", agent.log())
        again = Agent(self, home)
        self.check_full_then_resume(home, again, lines)

    def test_full_tmpfs(self):
        mnt = tempfile.mkdtemp(prefix="skerry-spool-mnt-")
        self.addCleanup(shutil.rmtree, mnt, True)
        home = Home(self, DISK, os.path.join(mnt, "spool.dat"), queue_extra=", prealloc: false")
        lines = ["disk-%06d %s" % (i, "w" * 200) for i in range(20000)]  # about 4.5 MiB
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        self.blocked_output(home)
        # The tmpfs exists only in the agent's own mount namespace.
        agent = Agent(self, home, argv_prefix=[
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=2m tmpfs "$0" && exec "$@"', mnt])
        self.check_full_then_resume(home, agent, lines)
        self.assertIn("no space left on device", agent.log().lower())

    def test_disk_space_returns_while_nothing_is_acknowledged(self):
        """A flush that failed for want of disk space is tried again by time:
        with the output still blocked (nothing acknowledged, so no pages are
        freed), the lines become durable once space is back."""
        mnt = tempfile.mkdtemp(prefix="skerry-spool-mnt-")
        self.addCleanup(shutil.rmtree, mnt, True)
        home = Home(self, DISK, os.path.join(mnt, "spool.dat"), queue_extra=", prealloc: false")
        lines = ["room-%06d %s" % (i, "v" * 200) for i in range(5000)]  # about 1 MiB
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        self.blocked_output(home)
        agent = Agent(self, home, argv_prefix=[
            "unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount -t tmpfs -o size=2m tmpfs "$0" && '
            'dd if=/dev/zero of="$0/filler" bs=64k count=28 2>/dev/null && exec "$@"', mnt])
        self.wait("the flush failure", lambda: "Spool flush failed with: " in agent.log(), agent)
        self.assertLess(home.acknowledged(), os.path.getsize(home.app))
        subprocess.run(["nsenter", "-t", str(agent.proc.pid), "-m", "rm", os.path.join(mnt, "filler")], check=True)
        self.wait("every line durable", lambda: home.acknowledged() == os.path.getsize(home.app), agent)
        self.assertEqual(home.output_lines(), [])
        self.release_output(home)
        self.wait("every line in the output", lambda: set(lines) <= set(home.output_lines()), agent)
        agent.stop(self)


def pvdump(cmd, path, *args):
    out = subprocess.run(["/usr/bin/python3", PVDUMP, cmd, path] + [str(a) for a in args], capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


def overwrite(path, off, data):
    with open(path, "r+b") as f:
        f.seek(off)
        f.write(data)


def fnv1a32(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


# (offset, size) of the meta page's 64-bit fields an edit may set.
META_FIELDS = {"dataEndMarker": 56, "metaEndMarker": 64, "metaTotal": 72}


class DamageTest(SpoolCase):
    """20 000 lines spooled while the output cannot write, the agent stopped,
    the spool file damaged, the agent started again: the damage is logged
    with the file's name, no signal ends the agent, and lines appended
    afterwards are delivered. Truncation happens while the agent runs."""

    LINES = 20000
    PAGE = 4096

    def zero_page(self, home, pid, through_wal=True):
        at = pvdump("page", home.spool, pid)["ondisk"] if through_wal else pid
        overwrite(home.spool, at * self.PAGE, b"\0" * self.PAGE)
        return at

    def middle_page(self, home):
        pages = pvdump("queue", home.spool)["pages"]
        self.zero_page(home, pages[len(pages) // 2]["id"])

    def head_page(self, home):
        self.zero_page(home, pvdump("queue", home.spool)["pages"][0]["id"])

    def wal_page(self, home):
        meta = pvdump("meta", home.spool)
        wal = meta["pages"][meta["active"]]["wal"]
        self.assertNotEqual(wal, 0, meta)
        self.zero_page(home, wal, through_wal=False)

    def newest_meta(self, home):
        meta = pvdump("meta", home.spool)
        at = meta["active"] * self.PAGE + 80
        with open(home.spool, "rb") as f:
            f.seek(at)
            b = f.read(1)
        overwrite(home.spool, at, bytes([b[0] ^ 0xFF]))

    def set_active_meta(self, home, **fields):
        """Sets fields of the newest meta page, its checksum made to match:
        damage that no checksum catches."""
        at = pvdump("meta", home.spool)["active"] * self.PAGE
        with open(home.spool, "rb") as f:
            f.seek(at)
            raw = bytearray(f.read(84))
        for name, value in fields.items():
            off = META_FIELDS[name]
            raw[off:off + 8] = value.to_bytes(8, "little")
        raw[80:84] = fnv1a32(raw[:80]).to_bytes(4, "little")
        overwrite(home.spool, at, bytes(raw))

    def meta_total_short(self, home):
        meta = pvdump("meta", home.spool)
        self.set_active_meta(home, metaTotal=meta["pages"][meta["active"]]["metaTotal"] - 1)

    def end_markers_past_offsets(self, home):
        self.set_active_meta(home, dataEndMarker=1 << 54, metaEndMarker=1 << 54)

    def shared_replacement(self, home):
        # The first list page's second entry names the first one's copy.
        meta = pvdump("meta", home.spool)
        wal = meta["pages"][meta["active"]]["wal"]
        with open(home.spool, "rb") as f:
            f.seek(wal * self.PAGE)
            page = f.read(self.PAGE)
        self.assertGreaterEqual(int.from_bytes(page[8:12], "little"), 2)
        overwrite(home.spool, wal * self.PAGE + 12 + 14 + 7, page[12 + 7:12 + 14])

    def check(self, damage, level, text, delivered_at_least, running=False):
        home = Home(self, DISK, size="16MiB")
        lines = ["dmg-%06d %s" % (i, "y" * 60) for i in range(self.LINES)]
        agent = self.spooling(home, lines)
        if running:
            damage(home)
        else:
            agent.stop(self)
            damage(home)
            agent = Agent(self, home)
        os.remove(home.out)
        os.makedirs(home.out, exist_ok=True)
        self.wait("the damage told", lambda: any(level in l and home.spool in l and text in l
                                                  for l in agent.log().splitlines()), agent)
        # Lines appended now come through, whatever the damage took.
        after = ["after-%04d" % i for i in range(100)]
        with open(home.app, "a") as f:
            f.write("".join(l + "\n" for l in after))
        self.wait("the lines appended afterwards", lambda: set(after) <= set(home.output_lines()), agent, timeout=120)
        self.assertIsNone(agent.proc.poll(), agent.log()[-3000:])
        agent.stop(self)
        got = set(home.output_lines())
        self.assertGreaterEqual(len(got & set(lines)), delivered_at_least)
        return home

    def test_zeroed_middle_page(self):
        self.check(self.middle_page, "\tERROR\t", "is damaged at page", self.LINES - 200)

    def test_zeroed_head_page(self):
        self.check(self.head_page, "\tERROR\t", "is damaged at page", self.LINES - 200)

    def test_zeroed_write_ahead_list_page(self):
        home = self.check(self.wal_page, "\tERROR\t", "write ahead metadata corrupted", 0)
        self.assertTrue(os.path.exists(home.spool + ".corrupted"))

    def test_write_ahead_pages_outside_the_meta_total(self):
        home = self.check(self.meta_total_short, "\tERROR\t", "more than its total of", 0)
        self.assertTrue(os.path.exists(home.spool + ".corrupted"))

    def test_end_markers_past_the_file_offsets(self):
        home = self.check(self.end_markers_past_offsets, "\tERROR\t",
                          "end markers 18014398509481984 and 18014398509481984 exceed the 1125899906842624 pages "
                          "a file of 4096-byte pages can hold", 0)
        self.assertTrue(os.path.exists(home.spool + ".corrupted"))

    def test_two_write_ahead_entries_on_one_page(self):
        home = self.check(self.shared_replacement, "\tERROR\t", "and the write ahead copy of page", 0)
        self.assertTrue(os.path.exists(home.spool + ".corrupted"))

    def test_flipped_newest_meta_slot(self):
        # The older slot holds the commit before: at most one flush is lost.
        self.check(self.newest_meta, "\tWARN\t", "is damaged (meta page invalid: checksum mismatch)",
                   self.LINES - 16384)

    FLIPS = 12

    def test_broken_links_and_flipped_bytes(self):
        """300 undelivered lines in the spool, a link or a byte of the queue's
        pages broken while the agent is stopped: lines appended after the
        start ship within 30 s, and an ERROR counts what was lost."""
        lines = ["linked-%03d %s" % (i, "l" * 100) for i in range(300)]
        source = self.spooled(lines)
        with open(source, "rb") as f:
            good = f.read()
        queue = pvdump("queue", source)
        self.assertEqual(len(queue["events"]), len(lines))
        pages = [pvdump("page", source, p["id"])["ondisk"] * self.PAGE for p in queue["pages"]]
        self.assertGreater(len(pages), 8)
        root = pvdump("page", source, queue["root"])["ondisk"] * self.PAGE

        def put(at, b):
            return good[:at] + b + good[at + len(b):]

        def flip(at, x):
            return put(at, bytes([good[at] ^ x]))

        cases = [("the third page's next link is 2^47", put(pages[2], (1 << 47).to_bytes(8, "little"))),
                 ("a next link's sixth byte", flip(pages[5] + 5, 0x01)),
                 ("the head position's seventh byte", flip(root + 4 + 6, 0x01))]
        # Bytes the queue reads: the page headers and the root record.
        rng = random.Random(94)
        headers = [p + k for p in pages for k in range(28)] + [root + k for k in range(60)]
        for _ in range(self.FLIPS):
            at, x = rng.choice(headers), rng.randrange(1, 256)
            cases.append(("byte %d ^ %#x" % (at, x), flip(at, x)))
        for name, data in cases:
            with self.subTest(name):
                home, agent, after = self.start_on(data)
                self.wait("the lines appended afterwards", lambda: set(after) <= set(home.output_lines()), agent,
                          timeout=30)
                self.assertIsNone(agent.proc.poll(), agent.log()[-3000:])
                errors = spool_errors(agent, home)
                counts = lost_counts(errors)
                if errors:
                    self.assertTrue(counts, errors)
                if name.startswith("the third page"):
                    # Every line shipped or counted lost.
                    got = set(home.output_lines()) & set(lines)
                    self.assertEqual(len(counts), 1, errors)
                    self.assertEqual(len(got) + counts[0], len(lines), errors)
                agent.stop(self)

    def test_truncated_while_running(self):
        # The queue's root lay past the cut: the file is set aside and the
        # spool goes on in a new one.
        home = self.check(lambda home: os.truncate(home.spool, 64 * 1024), "\tERROR\t",
                          "is damaged where the queue itself lies", 0, running=True)
        self.assertTrue(os.path.exists(home.spool + ".corrupted"))


class CraftedFileTest(SpoolCase):
    """Spool files of 1 KiB pages made byte by byte (the paged file's fuzz
    seeds), whose commits would hand a page out twice or write at an offset
    that wraps: set aside at the start with an ERROR, and the agent ships
    what comes next."""

    SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "pagevault", "fuzz",
                         "seeds-pagevault")
    CASES = [
        ("wal-outside-meta-total", "the meta area's pages number 5, more than its total of 1"),
        ("wal-copy-free-meta", "page 5 is both a free meta page and the write ahead copy of page 10"),
        ("wal-copy-shared", "page 5 is both the write ahead copy of page 10 and the write ahead copy of page 11"),
        ("end-markers-2p54p2", "end markers 18014398509481986 and 18014398509481986 exceed the 4503599627370496 "
                               "pages a file of 1024-byte pages can hold"),
    ]

    def test_set_aside_at_the_start(self):
        for seed, text in self.CASES:
            with self.subTest(seed):
                home = Home(self, DISK)
                shutil.copy(os.path.join(self.SEEDS, seed), home.spool)
                lines = ["crafted-%03d" % i for i in range(100)]
                with open(home.app, "w") as f:
                    f.write("".join(l + "\n" for l in lines))
                agent = Agent(self, home)
                self.wait("the file set aside", lambda: any(
                    "\tERROR\t" in l and home.spool in l and text in l and "moved to" in l
                    for l in agent.log().splitlines()), agent)
                self.wait("the lines shipped", lambda: set(lines) <= set(home.output_lines()), agent)
                self.assertTrue(os.path.exists(home.spool + ".corrupted"))
                agent.stop(self)

    # (length, page size): files cut inside their meta pages, whose second
    # meta page ends at page size + 84 bytes.
    CUTS = [(50, 1024), (84, 1024), (500, 1024), (1024, 1024), (1050, 1024), (1107, 1024), (4096, 4096)]

    def test_cut_inside_the_meta_pages(self):
        lines = ["short-%03d %s" % (i, "s" * 80) for i in range(200)]
        sources = {ps: self.spooled(lines, ", page_size: %d" % ps) for ps in sorted({ps for _, ps in self.CUTS})}
        for length, ps in self.CUTS:
            with self.subTest(length=length, page_size=ps):
                with open(sources[ps], "rb") as f:
                    cut = f.read(length)
                self.assertEqual(len(cut), length)
                home, agent, after = self.start_on(cut, ", page_size: %d" % ps)
                self.wait("the file set aside", lambda: any(
                    "failed to read file header page" in l and "moved to" in l for l in spool_errors(agent, home)),
                    agent)
                self.assertEqual(lost_counts(spool_errors(agent, home)), [-1], spool_errors(agent, home))
                self.wait("the lines appended afterwards", lambda: set(after) <= set(home.output_lines()), agent)
                self.assertTrue(os.path.exists(home.spool + ".corrupted"))
                with open(home.spool + ".corrupted", "rb") as f:
                    self.assertEqual(f.read(), cut)
                agent.stop(self)
                self.assertNotIn("Error creating pipeline", agent.log())

    def test_an_empty_file_is_a_new_one(self):
        # What a start cut off right after creating the file leaves.
        home, agent, after = self.start_on(b"")
        self.wait("the lines shipped", lambda: set(after) <= set(home.output_lines()), agent)
        agent.stop(self)
        self.assertEqual(spool_errors(agent, home), [])
        self.assertFalse(os.path.exists(home.spool + ".corrupted"))


class MissingDirectoryTest(SpoolCase):
    def test_the_spool_directory_is_made(self):
        base = tempfile.mkdtemp(prefix="skerry-spool-dir-", dir=DISK)
        self.addCleanup(shutil.rmtree, base, True)
        home = Home(self, DISK, os.path.join(base, "a", "b", "spool.dat"))
        lines = ["dir-%d" % i for i in range(10)]
        with open(home.app, "w") as f:
            f.write("".join(l + "\n" for l in lines))
        agent = Agent(self, home)
        self.wait("every line in the output", lambda: set(lines) <= set(home.output_lines()), agent)
        agent.stop(self)
        for d in (os.path.join(base, "a"), os.path.join(base, "a", "b")):
            self.assertEqual(os.stat(d).st_mode & 0o7777, 0o750, d)
        self.assertNotIn("Error creating pipeline", agent.log())


class SecondAgentTest(SpoolCase):
    def test_a_removed_lock_file_lets_no_second_agent_in(self):
        spool = os.path.join(tempfile.mkdtemp(prefix="skerry-spool-lock-", dir=DISK), "spool.dat")
        self.addCleanup(shutil.rmtree, os.path.dirname(spool), True)
        first, second = Home(self, DISK, spool), Home(self, DISK, spool)
        for h in (first, second):
            with open(h.app, "w") as f:
                f.write("line\n")
        a = Agent(self, first)
        self.wait("the first agent's line", lambda: first.output_lines() == ["line"], a)
        os.remove(spool + ".lock")
        b = Agent(self, second)
        self.wait("the second agent refused", lambda: "file can not be locked right now" in b.log(), b)
        b.stop(self)
        a.stop(self)
        self.assertEqual(second.output_lines(), [])


class TestConfigTest(SpoolCase):
    """`test config` opens the spool as a start would: its directory is made,
    a directory that cannot be made is an error, and a spool a running agent
    holds is in order."""

    def run_test_config(self, home):
        return subprocess.run([BIN, "-e", "--path.home", home.dir, "test", "config"], capture_output=True, text=True,
                              env=agent_env(home.dir), stdin=subprocess.DEVNULL, timeout=60)

    def test_the_spool_is_opened(self):
        base = tempfile.mkdtemp(prefix="skerry-spool-tc-", dir=DISK)
        self.addCleanup(shutil.rmtree, base, True)
        home = Home(self, DISK, os.path.join(base, "new", "spool.dat"))
        open(home.app, "w").close()
        r = self.run_test_config(home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Config OK", r.stdout)
        self.assertEqual(os.stat(os.path.join(base, "new")).st_mode & 0o7777, 0o750)

        # Held by the running agent: still in order.
        agent = Agent(self, home)
        self.wait("the agent running", lambda: "start task completed" in agent.log(), agent)
        r = self.run_test_config(home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Config OK", r.stdout)
        agent.stop(self)

        # A directory that cannot be made: the error a start would log.
        with open(os.path.join(base, "file"), "w") as f:
            f.write("not a directory\n")
        home = Home(self, DISK, os.path.join(base, "file", "sub", "spool.dat"))
        open(home.app, "w").close()
        r = self.run_test_config(home)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertNotIn("Config OK", r.stdout)
        self.assertIn("spool queue: can not make the directory of the file at path '%s'"
                      % os.path.join(base, "file", "sub", "spool.dat"), r.stderr)


if __name__ == "__main__":
    unittest.main()
