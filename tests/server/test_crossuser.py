"""eidKdUIServer and a second account: the server serves only its own user,
and it never writes a port or trace file that another user owns.

Run by root in the test command's cross-user pass (see crossuser.py): the
server runs as the first test user, the other side as the second one. Root
only starts processes and reads; every file is written by the user it
belongs to."""

import os
import sys
import unittest

import crossuser
import serverlib
from serverlib import RESP, SERVER_HELLO, Server

# A client: the hello, then the command given (if the hello was answered);
# prints each answer (b'' when closed, 'reset' when reset).
CLIENT = """
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
blocks = [b"eidKDUI Client Hello"] + [b"eidKDUI Client CMD: " + a.encode() for a in sys.argv[2:]]
for block in blocks:
    s.sendall(block)
    try:
        answer = s.recv(4096)
    except ConnectionResetError:
        answer = "reset"
    print(repr(answer) if answer != "reset" else answer)
    if answer in (b"", "reset"):
        break
"""


def talk(user, port, *commands):
    """The answers the server gives `user`'s client (see CLIENT)."""
    out = crossuser.run_as(user, [sys.executable, "-c", CLIENT, str(port), *commands],
                           capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout.splitlines()


def cache_ok(user, port):
    """True when `user` can hand the server a CAN (CACHE answered with OK)."""
    return talk(user, port, "CACHE#r#1") == [repr(SERVER_HELLO), repr(RESP + b"OK")]


class PeerTest(unittest.TestCase):
    def setUp(self):
        self.first, self.second = crossuser.users(self)

    def test_connection_from_another_user_is_refused(self):
        with Server(user=self.first) as server:
            # The server's own user is the control: served, so the refusal
            # of the other one is the server's doing. Refused: closed at
            # once, nothing sent (an empty read or a reset).
            self.assertTrue(cache_ok(self.first, server.port))
            self.assertIn(talk(self.second, server.port, "CACHE#r#1"), (["b''"], ["reset"]))
            self.assertTrue(cache_ok(self.first, server.port))
            rc, _ = server.stop()
            self.assertEqual(rc, 0)


class FilesOfAnotherUserTest(unittest.TestCase):
    """The test build's port and trace files lie in its run directory, which
    the first user owns. Opened to everybody, it stands for /var/tmp: the
    second user puts its own files there first."""

    def setUp(self):
        self.first, self.second = crossuser.users(self)
        self.run_dir = os.path.dirname(serverlib.VARIANT_PORT_FILE)
        self.files = (serverlib.VARIANT_PORT_FILE, serverlib.VARIANT_TRACE_FILE)
        self.as_first("mkdir -p \"$1\"", self.run_dir)
        self.addCleanup(self.as_first, "chmod 755 \"$1\"", self.run_dir)
        self.addCleanup(self.remove_files)

    def sh(self, user, script, *args):
        out = crossuser.run_as(user, ["/bin/sh", "-ec", script, "sh", *args],
                               capture_output=True, text=True, timeout=20)
        self.assertEqual(out.returncode, 0, f"{user}: {script}: {out.stderr}")

    def as_first(self, script, *args):
        self.sh(self.first, script, *args)

    def remove_files(self):
        # The owner of a sticky directory may remove anybody's files in it.
        self.as_first("chmod 1777 \"$1\"; shift; rm -f \"$@\"", self.run_dir, *self.files)

    def test_files_of_another_user_are_not_written(self):
        # Sticky like /var/tmp, and without the sticky bit, where the kernel
        # (fs.protected_regular) cannot refuse the open for the server.
        uid = crossuser.uid_of(self.second)
        for mode in ("1777", "0777"):
            with self.subTest(directory=mode):
                self.remove_files()
                self.as_first("chmod \"$1\" \"$2\"", mode, self.run_dir)
                self.sh(self.second, "for f; do printf theirs > \"$f\"; chmod 666 \"$f\"; done", *self.files)
                with Server(serverlib.VARIANT, user=self.first) as server:
                    self.assertTrue(cache_ok(self.first, server.port))
                    rc, _ = server.stop()
                    self.assertEqual(rc, 0)
                for path in self.files:
                    with open(path) as f:
                        self.assertEqual(f.read(), "theirs", path)
                    self.assertEqual(os.lstat(path).st_uid, uid, path)


if __name__ == "__main__":
    unittest.main()
