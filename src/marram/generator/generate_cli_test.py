"""The generate commands as a developer runs them: skeletons of a module and a fileset from a scripts tree, and the
first field definitions of a fileset from its pipeline."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

BIN = os.environ["SKERRY_BIN"]
HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "testdata", "scripts")
PIPELINE = os.path.join(HERE, "fields", "testdata", "pipeline.json")
GOLDEN = os.path.join(HERE, "fields", "testdata")


def read(path):
    with open(path) as f:
        return f.read()


def tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            out[os.path.relpath(p, root)] = stat.S_IMODE(os.stat(p).st_mode)
    return out


class Generate(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="skerry-generate-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.modules = os.path.join(self.tmp, "modules")
        self.drifts = os.path.join(self.tmp, "drifts")
        os.makedirs(self.modules)
        shutil.copytree(SCRIPTS, os.path.join(self.drifts, "scripts"))

    def run_cli(self, *args):
        return subprocess.run([BIN, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=60,
                              preexec_fn=lambda: os.umask(0o022))

    def paths(self):
        return ["--modules-path", self.modules, "--svx-drifts", self.drifts]

    def test_module_then_fileset(self):
        r = self.run_cli("generate", "module", "demo", *self.paths())
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_cli("generate", "fileset", "demo", "access", *self.paths())
        self.assertEqual(r.returncode, 0, r.stderr)
        got = tree(self.modules)
        dirs = ["module", "module/demo", "module/demo/_meta", "module/demo/access", "module/demo/access/_meta",
                "module/demo/access/test", "module/demo/access/config", "module/demo/access/ingest"]
        files = ["module/demo/_meta/fields.yml", "module/demo/_meta/docs.asciidoc", "module/demo/_meta/config.yml",
                 "module/demo/module.yml", "module/demo/access/config/access.yml",
                 "module/demo/access/ingest/pipeline.json", "module/demo/access/manifest.yml"]
        self.assertEqual(got, {**{d: 0o750 for d in dirs}, **{f: 0o644 for f in files}})
        module_yml = read(os.path.join(self.modules, "module/demo/module.yml"))
        self.assertEqual(module_yml, "dashboards:\n- id: demo-access\n  file: demo-access.json\n")

        before = {p: read(os.path.join(self.modules, p)) for p in files}
        r = self.run_cli("generate", "module", "demo", *self.paths())
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith("module already exists: demo\n"), r.stderr)
        self.assertEqual(tree(self.modules), got)
        self.assertEqual({p: read(os.path.join(self.modules, p)) for p in files}, before)

    def test_fileset_of_a_module_without_module_yml(self):
        os.makedirs(os.path.join(self.modules, "module", "bare"))
        r = self.run_cli("generate", "fileset", "bare", "access", *self.paths())
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot append template: ", r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.modules, "module/bare/access/config/access.yml")))

    def test_argument_counts(self):
        cases = [
            (["generate", "module"], "Exactly one parameter is required: module name\n"),
            (["generate", "module", "a", "b"], "Exactly one parameter is required: module name\n"),
            (["generate", "fileset", "demo"], "Two parameters are required: module name, fileset name\n"),
            (["generate", "fields", "demo"], "Two parameters are required: module name, fileset name\n"),
        ]
        for args, message in cases:
            r = self.run_cli(*args, *self.paths()[2:])
            self.assertEqual(r.returncode, 1, args)
            # The launcher's line comes first, then the command's message alone.
            lines = r.stderr.splitlines(keepends=True)
            self.assertEqual(len(lines), 2, r.stderr)
            self.assertIn(" path: " + os.path.realpath(BIN), lines[0])
            self.assertEqual(lines[1], message, args)
        self.assertEqual(tree(self.modules), {})

    def fields_fixture(self, pipeline=PIPELINE):
        fileset = os.path.join(self.drifts, "module", "demo", "access")
        os.makedirs(os.path.join(fileset, "ingest"))
        os.makedirs(os.path.join(fileset, "_meta"))
        shutil.copy(pipeline, os.path.join(fileset, "ingest", "pipeline.json"))
        return os.path.join(fileset, "_meta", "fields.yml")

    def test_fields(self):
        out = self.fields_fixture()
        for flags, golden in [([], "fields.yml"), (["--without-documentation"], "fields-nodoc.yml")]:
            r = self.run_cli("generate", "fields", "demo", "access", "--svx-drifts", self.drifts, *flags)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read(out), read(os.path.join(GOLDEN, golden)), flags)
            self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o644)

    def test_fields_without_grok(self):
        bare = os.path.join(self.tmp, "bare.json")
        with open(bare, "w") as f:
            f.write('{"processors": [{"set": {"field": "a", "value": "b"}}]}')
        out = self.fields_fixture(bare)
        r = self.run_cli("generate", "fields", "demo", "access", "--svx-drifts", self.drifts)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.endswith("cannot generate fields.yml: No patterns in pipeline\n"), r.stderr)
        self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()
