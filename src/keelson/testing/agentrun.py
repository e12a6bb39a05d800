"""Running the built agent in the CLI tests: an environment of its own, and a
run that stops once what it logged says the test has seen enough."""

import os
import signal
import subprocess
import time


def agent_env(home):
    """The caller's environment, without what would make the agent think it
    runs under a service manager or in a container, installing under home."""
    env = dict(os.environ)
    env.pop("INVOCATION_ID", None)
    env.pop("KRO_CONTAINER_TAG", None)
    env["SKERRY_INSTALL_DIR"] = os.path.join(home, "install")
    return env


def run_until(binary, home, done, timeout, stdout=subprocess.DEVNULL, started=None, every=0.05):
    """Runs the agent until done(its log so far) holds, it exits, or timeout
    seconds pass, asking every `every` seconds; stops it and gives its log.
    started(process) is called once it runs (to read its stdout, say)."""
    with open(os.path.join(home, "agent.err"), "w+") as err:
        p = subprocess.Popen([binary, "-e", "--path.home", home], stdout=stdout, stderr=err,
                             stdin=subprocess.DEVNULL, env=agent_env(home))
        try:
            if started is not None:
                started(p)
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline and p.poll() is None:
                err.seek(0)
                if done(err.read()):
                    break
                time.sleep(every)
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        err.seek(0)
        return err.read()


def check_refused(test, binary, home, text):
    """Asserts that `test config` and the start both refuse the agent's
    settings in home with text, or with each of a list of texts (as subtests
    of test); gives the start's log."""
    texts = [text] if isinstance(text, str) else list(text)
    with test.subTest(command="test config"):
        r = subprocess.run([binary, "-e", "--path.home", home, "test", "config"], capture_output=True, text=True,
                           env=agent_env(home), stdin=subprocess.DEVNULL, timeout=60)
        test.assertEqual(r.returncode, 1, r.stderr[-3000:])
        for t in texts:
            test.assertIn(t, r.stderr)
        test.assertNotIn("Config OK", r.stdout)
    log = run_until(binary, home, lambda log: all(t in log for t in texts), 30)
    with test.subTest(command="run"):
        # The start refuses the task (or the agent, for the root's settings)
        # with the same text.
        for t in texts:
            test.assertIn(t, log)
    return log
