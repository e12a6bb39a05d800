"""Work for the built agent in the tests of its CPU figures: lines appended to
a file that it reads, and its CPU time as /proc counts it."""

import os
import threading
import time


class Feeder:
    """Appends lines of 101 bytes to path, about 40 000 a second, on a thread
    of its own until stopped."""

    def __init__(self, path):
        open(path, "w").close()
        self.path = path
        self.feeding = threading.Event()
        self.feeding.set()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        with open(self.path, "ab") as f:
            while self.feeding.is_set():
                f.write(b"%0100d\n" % 0 * 200)
                f.flush()
                time.sleep(0.005)

    def stop(self):
        self.feeding.clear()
        self.thread.join()


def cpu_seconds(pid):
    """User and system time of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
