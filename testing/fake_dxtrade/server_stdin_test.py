#!/usr/bin/python3
"""The fake DXtrade server starts and serves whatever its standard input is; only a pipe
(or socket) it is given ends it at end of file, so that a crashed test never leaves it
behind. Any other input leaves it running until SIGTERM or SIGINT (Ctrl+C)."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
STARTED_WITHIN = 20  # seconds: aiohttp's import alone can take a few on a loaded machine


def start(stdin):
    proc = subprocess.Popen([sys.executable, SERVER], stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    line = b""
    deadline = time.monotonic() + STARTED_WITHIN
    while time.monotonic() < deadline and not line:
        line = proc.stdout.readline()
    if not line.startswith(b"PORT "):
        proc.kill()
        _, err = proc.communicate()
        raise AssertionError(f"no PORT line; stderr: {err.decode(errors='replace')}")
    return proc, int(line.split()[1])


def answers(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as reply:
        return reply.status == 200


class StandardInputTest(unittest.TestCase):
    def stays_up_until(self, stdin, sig):
        proc, port = start(stdin)
        try:
            time.sleep(0.3)  # an input taken for its end would have stopped it by now
            if proc.poll() is not None:
                self.fail("it ended: " + proc.stderr.read().decode(errors="replace"))
            self.assertTrue(answers(port))
            proc.send_signal(sig)
            self.assertEqual(proc.wait(timeout=10), 0)
            self.assertEqual(proc.stderr.read(), b"")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_any_input_but_a_pipe_leaves_it_running_until_a_signal(self):
        with tempfile.TemporaryFile() as regular:
            regular.write(b"some text\n")
            regular.seek(0)
            primary, terminal = os.openpty()
            try:
                cases = [("the null device", subprocess.DEVNULL),
                         ("a regular file", regular),
                         ("a terminal", terminal)]
                for what, stdin in cases:
                    for sig in (signal.SIGTERM, signal.SIGINT):
                        with self.subTest(stdin=what, signal=sig.name):
                            self.stays_up_until(stdin, sig)
            finally:
                os.close(primary)
                os.close(terminal)

    def test_a_closed_input_leaves_it_running(self):
        proc = subprocess.Popen([sys.executable, SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=lambda: os.close(0))
        try:
            line = proc.stdout.readline()
            self.assertTrue(line.startswith(b"PORT "))
            self.assertTrue(answers(int(line.split()[1])))
            proc.terminate()
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_the_end_of_a_pipe_ends_it(self):
        proc, port = start(subprocess.PIPE)
        try:
            self.assertTrue(answers(port))
            proc.stdin.write(b"ignored\n")
            proc.stdin.flush()
            time.sleep(0.1)
            self.assertIsNone(proc.poll())
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
