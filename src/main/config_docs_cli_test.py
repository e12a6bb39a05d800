"""The examples of docs/configuration.md, run through the built program: every block fenced as yaml is a complete
configuration file that `test config` must pass, so the reference cannot drift from the code."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "keelson", "testing"))

import agentrun  # noqa: E402

BIN = os.environ["SKERRY_BIN"]
DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "configuration.md")

# What a fence may say: yaml blocks are configuration files and are run; commands and other text are not.
INFO_STRINGS = {"yaml", "sh", "text"}


def fenced_blocks(text):
    """(line number of the opening fence, info string, body) of every fenced block, in order."""
    blocks = []
    opened = None
    for number, line in enumerate(text.splitlines(), 1):
        if not line.startswith("```"):
            if opened is not None:
                opened[2].append(line)
            continue
        if opened is None:
            opened = (number, line[3:].strip(), [])
        else:
            if line.strip() != "```":
                raise ValueError("line %d: a fence opened at line %d closes with %r" % (number, opened[0], line))
            blocks.append((opened[0], opened[1], "\n".join(opened[2]) + "\n"))
            opened = None
    if opened is not None:
        raise ValueError("line %d: the fence is never closed" % opened[0])
    return blocks


class FencedBlocksTest(unittest.TestCase):
    def test_blocks_are_found_with_their_lines_and_an_unclosed_fence_is_refused(self):
        text = "# t\n```yaml\na: 1\n```\ntext\n```sh\nls\n```\n"
        self.assertEqual(fenced_blocks(text), [(2, "yaml", "a: 1\n"), (6, "sh", "ls\n")])
        with self.assertRaisesRegex(ValueError, "line 2: the fence is never closed"):
            fenced_blocks("x\n```yaml\na: 1\n")


class ConfigurationDocTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DOC) as f:
            cls.blocks = fenced_blocks(f.read())
        cls.tmp = tempfile.mkdtemp(prefix="skerry-docs-")
        # The TLS examples name a server certificate, its key and an authority.
        cls.tls = os.path.join(cls.tmp, "tls")
        os.makedirs(cls.tls)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-keyout", os.path.join(cls.tls, "server.key"), "-out",
                        os.path.join(cls.tls, "server.crt")], check=True, capture_output=True)
        shutil.copy(os.path.join(cls.tls, "server.crt"), os.path.join(cls.tls, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def test_every_fence_says_what_it_holds(self):
        for line, info, _ in self.blocks:
            with self.subTest(line=line):
                self.assertIn(info, INFO_STRINGS, "docs/configuration.md:%d: a fence must say yaml, sh or text" % line)

    def test_every_yaml_block_passes_test_config(self):
        examples = [(line, body) for line, info, body in self.blocks if info == "yaml"]
        self.assertTrue(examples, "docs/configuration.md has no yaml blocks")
        ran = []
        for line, body in examples:
            with self.subTest(line=line):
                # A home of its own: a spool queue's file, say, is made by the test.
                home = tempfile.mkdtemp(prefix="block-%d-" % line, dir=self.tmp)
                config = os.path.join(home, "skerry.yml")
                with open(config, "w") as f:
                    f.write(body)
                os.chmod(config, 0o600)
                env = agentrun.agent_env(home)
                env["SKERRY_TLS_DIR"] = self.tls
                r = subprocess.run([BIN, "--path.home", home, "-c", config, "test", "config"], capture_output=True,
                                   text=True, env=env, stdin=subprocess.DEVNULL, timeout=120)
                ran.append(line)
                self.assertEqual((r.returncode, r.stdout), (0, "Config OK\n"),
                                 "docs/configuration.md:%d: the example is refused:\n%s%s" % (line, r.stdout,
                                                                                              r.stderr[-3000:]))
        self.assertEqual(ran, [line for line, _ in examples])


if __name__ == "__main__":
    unittest.main()
