"""Autodiscover end to end: the agent with a scripted provider harvests the
files its start events name into the file output, lets a stopped
configuration go at a clean-up pass once its files are read, keeps the set
in container_cp and resumes from it; kill -9 while it stores never leaves a
checkpoint that does not parse."""

import glob
import json
import os
import random
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import yaml

BIN = os.environ["SKERRY_AD_BIN"]


def agent_env(home, cleanup_ms):
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env.pop("KRO_CONTAINER_CP_ENABLED", None)
    env.pop("KRO_PV_GC_ENABLED", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    env["SKERRY_TEST_CLEANUP_MS"] = str(cleanup_ms)
    return env


class Agent:
    def __init__(self, test, home, cleanup_ms=300, argv_prefix=()):
        self.err = open(os.path.join(home, "agent-%d.err" % time.monotonic_ns()), "w+")
        test.addCleanup(self.err.close)
        self.proc = subprocess.Popen(list(argv_prefix) + [BIN, "--path.home", home], stdout=subprocess.DEVNULL,
                                     stderr=self.err,
                                     stdin=subprocess.DEVNULL, env=agent_env(home, cleanup_ms))
        test.addCleanup(self.kill)

    def log(self):
        self.err.flush()
        self.err.seek(0)
        return self.err.read()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self, test):
        self.proc.send_signal(signal.SIGTERM)
        try:
            code = self.proc.wait(timeout=60)
        finally:
            self.kill()
        test.assertEqual(code, 0, self.log()[-3000:])


class Case(unittest.TestCase):
    def make_home(self, autodiscover_extra=""):
        home = tempfile.mkdtemp(prefix="skerry-ad-")
        self.addCleanup(shutil.rmtree, home, True)
        for d in ("logs", "out"):
            os.makedirs(os.path.join(home, d))
        self.script = os.path.join(home, "events.jsonl")
        open(self.script, "w").close()
        with open(os.path.join(home, "skerry.yml"), "w") as f:
            f.write("logging: {level: debug, selectors: [autodiscover], to_stderr: true}\n"
                    "tasks:\n"
                    "  - task_id: t\n"
                    "    input:\n"
                    "      type: log\n"
                    "      autodiscover:\n"
                    "        providers: [{type: scripted-test, script: '%s'}]\n"
                    "        container_cp_enabled: true\n"
                    "%s"
                    "      scan_frequency: 100ms\n"
                    "      close_eof: true\n"
                    "      backoff: 10ms\n"
                    "      max_backoff: 50ms\n"
                    "    output: {file: {path: '%s', filename: out, rotate_every_kb: 1048576}}\n"
                    % (self.script, autodiscover_extra, os.path.join(home, "out")))
        return home

    def cp(self, home):
        return os.path.join(home, "data", "registry", "t", "container_cp")

    def event(self, kind, ident, paths=None):
        e = {kind: True, "provider": "scripted-test", "id": ident}
        if kind == "start":
            e["config"] = {"paths": paths}
            e["meta"] = {"pod": ident, "token": "s3cret"}
        with open(self.script, "a") as f:
            f.write(json.dumps(e) + "\n")

    def lines(self, home):
        out = []
        for p in sorted(glob.glob(os.path.join(home, "out", "out*"))):
            with open(p) as f:
                for line in f:
                    if line.strip():
                        ev = json.loads(line)
                        out.append(ev.get("@raw", ev.get("message")))
        return out

    def wait(self, what, pred, agent, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred():
                return
            time.sleep(0.02)
        self.fail("%s; agent log:\n%s" % (what, agent.log()[-4000:]))

    def checkpoint(self, home):
        try:
            with open(self.cp(home)) as f:
                return yaml.safe_load(f) or {}
        except OSError:
            return None

    def append(self, path, lines):
        with open(path, "a") as f:
            f.write("".join(x + "\n" for x in lines))


class EndToEndTest(Case):
    def test_harvest_cleanup_checkpoint_and_restart(self):
        home = self.make_home()
        a = os.path.join(home, "logs", "a.log")
        b = os.path.join(home, "logs", "b.log")
        self.append(a, ["a-%d" % i for i in range(50)])
        self.append(b, ["b-%d" % i for i in range(30)])
        agent = Agent(self, home)
        self.event("start", "a", [a])
        self.wait("a's lines", lambda: sorted(self.lines(home)).count("a-49") == 1, agent)
        self.event("start", "b", [b])
        self.wait("b's lines", lambda: "b-29" in self.lines(home), agent)
        self.assertEqual(sorted(self.lines(home)), sorted(["a-%d" % i for i in range(50)] +
                                                           ["b-%d" % i for i in range(30)]))
        cp = self.checkpoint(home)
        self.assertEqual(set(cp), {"scripted-test:a", "scripted-test:b"})
        self.assertEqual(cp["scripted-test:a"]["paths"], [a])
        self.assertEqual(cp["scripted-test:a"]["meta"], {"pod": "a", "token": "s3cret"})
        self.assertEqual(stat.S_IMODE(os.stat(self.cp(home)).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(self.cp(home))).st_mode), 0o700)
        self.assertTrue(os.path.exists(self.cp(home) + ".old"))
        self.assertNotIn("s3cret", agent.log())

        # Stopped and fully read: the next clean-up pass lets a go.
        self.event("stop", "a")
        self.wait("a leaves the checkpoint", lambda: set(self.checkpoint(home) or {}) == {"scripted-test:b"}, agent)
        time.sleep(0.3)  # the input has the new set by now
        self.append(a, ["late-a"])
        self.append(b, ["late-b"])
        self.wait("b's new line", lambda: "late-b" in self.lines(home), agent)
        time.sleep(0.5)
        self.assertNotIn("late-a", self.lines(home))
        agent.stop(self)

        # A restart resumes from the checkpoint: b is read on, marked, and
        # goes at the first pass since no provider announces it again.
        open(self.script, "w").close()
        self.append(b, ["after-restart"])
        again = Agent(self, home, cleanup_ms=2000)
        self.wait("b read on after the restart", lambda: "after-restart" in self.lines(home), again)
        self.wait("the marked id goes", lambda: self.checkpoint(home) == {}, again)
        again.stop(self)
        self.assertEqual(self.lines(home).count("b-0"), 1)
        self.assertEqual(self.lines(home).count("late-b"), 1)


    def test_unknown_provider_refuses_the_input(self):
        home = self.make_home()
        path = os.path.join(home, "skerry.yml")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("type: scripted-test", "type: nope"))
        agent = Agent(self, home)
        self.wait("the refusal", lambda: "error in autodiscover provider settings: unknown autodiscover provider nope"
                  in agent.log(), agent)
        agent.stop(self)
        self.assertNotIn("Starting autodiscover manager", agent.log())


class VolumeCleanupTest(Case):
    """The clean-up of a stopped configuration's directory below pv_manager.root
    never removes across a mount point: bind mounts inside the directory, on
    the way to it and at it, and a tmpfs inside, each made in the agent's own
    private mount namespace, keep every byte of what they show."""

    def test_mount_points_keep_what_lies_outside_the_root(self):
        base = tempfile.mkdtemp(prefix="skerry-ad-vol-")
        self.addCleanup(shutil.rmtree, base, True)
        vol = os.path.join(base, "vol")
        home = self.make_home("        pv_manager: {gc_enabled: true, host_root: '%s', root: '%s'}\n" % (base, vol))
        victims = {}
        setup = []
        def victim(name, files):
            d = os.path.join(base, name)
            for f in files:
                os.makedirs(os.path.dirname(os.path.join(d, f)), exist_ok=True)
                with open(os.path.join(d, f), "w") as out:
                    out.write("victim %s\n" % f)
            victims[name] = files
            return d
        pods = {}
        def pod(name, make_dirs=("app",)):
            p = os.path.join(vol, name)
            for d in make_dirs:
                os.makedirs(os.path.join(p, d), exist_ok=True)
            pods[name] = os.path.join(p, "app")
            return p
        # Inside the directory: a bind mount of a directory outside the root.
        p = pod("inside", ("app/sub/vol",))
        setup.append("mount --bind '%s' '%s/app/sub/vol'" % (victim("v-inside", ["keep", "deep/keep"]), p))
        # On the way: the pod directory itself is a bind mount, its log file
        # lies outside the root.
        p = pod("way", ())
        os.makedirs(p)
        setup.append("mount --bind '%s' '%s'" % (victim("v-way", ["app/a.log", "app/deep/keep"]), p))
        # At the directory that goes.
        p = pod("target", ())
        os.makedirs(os.path.join(p, "app"))
        setup.append("mount --bind '%s' '%s/app'" % (victim("v-target", ["a.log", "deep/keep"]), p))
        # A tmpfs inside, seen only by the agent.
        p = pod("tmpfs", ("app/t",))
        setup.append("mount -t tmpfs -o size=1m tmpfs '%s/app/t' && mkdir '%s/app/t/deep' && "
                     "echo victim > '%s/app/t/keep' && echo victim > '%s/app/t/deep/keep'" % (p, p, p, p))
        # No mount: removed, so the clean-up did run.
        pod("plain")
        for name, app in pods.items():
            if name not in ("way", "target"):
                with open(os.path.join(app, "a.log"), "w") as f:
                    f.write("%s-0\n" % name)
        agent = Agent(self, home, argv_prefix=[
            "unshare", "-m", "--propagation", "private", "sh", "-c", " && ".join(setup) + ' && exec "$@"', "sh"])
        for name, app in pods.items():
            self.event("start", name, [os.path.join(app, "a.log")])
        self.wait("every pod's line", lambda: set(self.lines(home)) >= {
            "inside-0", "tmpfs-0", "plain-0", "victim app/a.log", "victim a.log"}, agent)
        for name in pods:
            self.event("stop", name)
        self.wait("the plain pod's directory removed", lambda: not os.path.exists(pods["plain"]), agent)
        self.wait("the checkpoint empty", lambda: self.checkpoint(home) == {}, agent)
        in_ns = subprocess.run(["nsenter", "-t", str(agent.proc.pid), "-m", "cat",
                                "%s/t/keep" % pods["tmpfs"], "%s/t/deep/keep" % pods["tmpfs"]],
                               capture_output=True, text=True)
        agent.stop(self)
        lost = [os.path.join(name, f) for name, files in victims.items() for f in files
                if not os.path.exists(os.path.join(base, name, f))]
        self.assertEqual(lost, [])
        for name, files in victims.items():
            for f in files:
                with open(os.path.join(base, name, f)) as got:
                    self.assertEqual(got.read(), "victim %s\n" % f, (name, f))
        self.assertEqual(in_ns.stdout, "victim\nvictim\n", in_ns.stderr)
        log = agent.log()
        for mnt in ("%s/sub/vol" % pods["inside"], os.path.join(vol, "way"), pods["target"], "%s/t" % pods["tmpfs"]):
            self.assertIn("%s: a file system is mounted there; nothing on it is removed" % mnt, log)


class KillTest(Case):
    RUNS = 50

    def test_kill_while_storing(self):
        rng = random.Random(52)
        sizes = []
        for run in range(self.RUNS):
            with self.subTest(run=run):
                home = self.make_home()
                logs = os.path.join(home, "logs")
                def start(ids):
                    for i in ids:
                        self.event("start", "c%03d" % i, [os.path.join(logs, "c%03d.log" % i)])
                if run % 2 == 0:
                    # At a random moment from the start; the first run as it
                    # starts, before any store however fast the machine.
                    start(range(400))
                    agent = Agent(self, home)
                    time.sleep(rng.uniform(0.05, 1.0) if run else 0)
                else:
                    # While it stores: once the first half is stored, the
                    # second half comes and the kill falls among its stores
                    # (the provider reads the script every 20 ms).
                    start(range(200))
                    agent = Agent(self, home)
                    self.wait("the first store", lambda: self.checkpoint(home), agent)
                    start(range(200, 400))
                    time.sleep(rng.uniform(0, 0.1) if run > 1 else 0)
                agent.proc.send_signal(signal.SIGKILL)
                agent.proc.wait()
                cp = self.checkpoint(home)
                sizes.append(-1 if cp is None else len(cp))
                if cp is not None:
                    self.assertIsInstance(cp, dict)
                    for ident, cfg in cp.items():
                        self.assertTrue(ident.startswith("scripted-test:c"), ident)
                        self.assertEqual(len(cfg["paths"]), 1)
                # The first store after the restart succeeds.
                with open(self.script, "w") as f:
                    f.write("")
                self.event("start", "fresh", [os.path.join(logs, "fresh.log")])
                again = Agent(self, home)
                self.wait("the store after the restart",
                          lambda: "scripted-test:fresh" in (self.checkpoint(home) or {}), again)
                again.stop(self)
                self.assertNotIn("config checkpoint store err", again.log())
                self.assertNotIn("config checkpoint load err", again.log())
                self.assertFalse(os.path.exists(self.cp(home) + ".tmp"))
        # The kills fell before the first store and in the middle of the
        # stores, not only after the last.
        self.assertIn(-1, sizes, sizes)
        self.assertTrue(any(0 < n < 400 for n in sizes), sizes)
        print("checkpoint entries at the kills:", sizes)


if __name__ == "__main__":
    unittest.main()
