"""The dialog answers only a server of its own user. Any local user can
listen on a loopback port: a server of another user gets the hello, but
neither UISTARTED nor a CAN, and the dialog shows its internal error with
the CAN field and OK disabled. Run by root, with the fake server as the
second test user and the dialog as the first (see crossuser.py)."""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import clientlib
import crossuser

READER = "No Such Reader"  # no card: a connected dialog cancels itself

# A server that answers like eidKdUIServer and prints its port, then one line
# for the hello and one per command it receives.
FAKE_SERVER = r"""
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(8)
print(s.getsockname()[1], flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(60)
    try:
        if not c.recv(4096).startswith(b"eidKDUI Client Hello"):
            continue
        print("HELLO", flush=True)
        c.sendall(b"eidKDUI Server Hello v1.0")
        while True:
            block = c.recv(4096)
            if not block:
                break
            print(block[len(b"eidKDUI Client CMD: "):].decode("latin-1"), flush=True)
            c.sendall(b"eidKDUI Server RESP: OK")
    except OSError:
        pass
    finally:
        c.close()
"""


class FakeServerAs:
    def __init__(self, user):
        # runuser's own notice at the stop goes nowhere.
        self.proc = crossuser.popen_as(user, [sys.executable, "-c", FAKE_SERVER],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = int(self.proc.stdout.readline())
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def received(self):
        with self.lock:
            return list(self.lines)

    def close(self):
        crossuser.stop(self.proc)
        self.reader.join(5)
        self.proc.stdout.close()


class DialogAs:
    """eidKdUIClient run as `user` with a private HOME."""

    def __init__(self, user, port):
        self.user = user
        self.home = tempfile.mkdtemp(prefix="uiclient-peer-")
        os.chown(self.home, crossuser.uid_of(user), -1)
        self.errors = tempfile.TemporaryFile()
        self.proc = crossuser.popen_as(
            user, [clientlib.CLIENT, "-p", str(port), "-r", READER],
            env={"HOME": self.home, "LANG": "C.UTF-8", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none"},
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors)
        self.pid = clientlib.wait_until(lambda: crossuser.program_pid(self.proc.pid), 10)

    def close(self):
        crossuser.stop(self.proc)
        self.errors.seek(0)
        errors = self.errors.read().decode(errors="replace")
        self.errors.close()
        crossuser.run_as(self.user, ["rm", "-rf", self.home])
        shutil.rmtree(self.home, ignore_errors=True)
        for marker in ("ERROR: AddressSanitizer:", ": runtime error:"):
            if marker in errors:
                raise AssertionError("sanitizer report:\n" + errors[-4000:])


class PeerUser(unittest.TestCase):
    def test_dialog_talks_only_to_a_server_of_its_own_user(self):
        first, second = crossuser.users(self)
        x = clientlib.X11()
        self.addCleanup(x.close)
        for server_user, refused in ((second, True), (first, False)):
            with self.subTest(server_user=server_user):
                server = FakeServerAs(server_user)
                self.addCleanup(server.close)
                dialog = DialogAs(first, server.port)
                self.addCleanup(dialog.close)
                self.assertTrue(dialog.pid, "the dialog did not start")
                if refused:
                    self.check_refused(server, dialog, x)
                else:
                    # Connected: UISTARTED, then without a card the empty SET.
                    self.assertIsNotNone(dialog.proc.wait(15), "the dialog did not end")
                    self.assertEqual(server.received(), ["HELLO", "UISTARTED#", f"SET#{READER}#"])

    def check_refused(self, server, dialog, x):
        box = x.wait_window(dialog.pid, title="Error", timeout=15)
        self.assertTrue(box, f"no error box; the server received {server.received()}")
        self.assertTrue(clientlib.dismiss(x, dialog.pid, box[0]), "the error box does not go away")
        found = clientlib.wait_until(
            lambda: [w for w in x.windows(dialog.pid) if w[1] == "eID-KD Middleware"], 10)
        self.assertTrue(found, "no dialog after the error box")
        time.sleep(0.3)
        x.delete_window(found[0][0])
        self.assertIsNotNone(dialog.proc.wait(10), "the close box did not end the dialog")
        self.assertEqual(server.received(), ["HELLO"])


if __name__ == "__main__":
    unittest.main()
