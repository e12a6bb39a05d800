import os, subprocess, tempfile, unittest
BIN = os.environ["SKERRY_BIN"]
class Smoke(unittest.TestCase):
    def test_version(self):
        r = subprocess.run([BIN, "version"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
if __name__ == "__main__":
    unittest.main(verbosity=2)
