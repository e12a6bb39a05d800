#!/usr/bin/python3
"""The keystore, modules and export commands run as a user runs them."""
import json, os, shutil, subprocess, tempfile, unittest

BIN = os.environ["SKERRY_BIN"]
PEER = os.environ["PEER"]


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
        self.assertIn("error initializing drift: could not initialize the keystore: could not decrypt the keystore: "
                      "could not decrypt keystore data: cipher: message authentication failed", r.stderr)

        with open(self.keystore_path(), "w") as f:
            f.write("v1")
        r = self.run_agent("keystore", "list")
        self.assertEqual(r.returncode, 1)
        self.assertIn("corrupt or empty keystore", r.stderr)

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

    def test_export_config(self):
        self.write("skerry.yml", "output:\n  path: ${X}\n  password: hunter2\nname: n1\n")
        r = self.run_agent("-E", "output.token=tk", "export", "config", env={"X": "leaked"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  path: ${X}\n", r.stdout)
        self.assertIn("  password: xxxxx\n", r.stdout)
        self.assertIn("  token: xxxxx\n", r.stdout)
        self.assertIn("name: n1\n", r.stdout)
        for secret in ("leaked", "hunter2", "tk\n"):
            self.assertNotIn(secret, r.stdout)

    def test_export_template_and_policy(self):
        r = self.run_agent("export", "template")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["index_patterns"], ["skerry-1.1.1-*"])
        out = os.path.join(self.home, "out")
        r = self.run_agent("export", "ilm-policy", "--dir", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, "Writing to directory " + out + "\n")
        with open(os.path.join(out, "policy", "skerry.json")) as f:
            self.assertIn("policy", json.load(f))
        r = self.run_agent("export", "template", "--svx.version", "7")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Error creating stdout writer: ", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
