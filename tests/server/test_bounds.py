"""The test build's idle bound (shorter than the product's): a connection
that stays silent where the server waits for its next message is dropped
after it, wherever it stands in the protocol; the dialog whose answer a
request waits for is kept however long the user takes."""

import os
import time
import unittest

import serverlib
from serverlib import CMD, RESP, Server, install_standin, kill_standins, variant_trace

BOUND = int(os.environ["UISERVER_VARIANT_IDLE_BOUND_MS"]) / 1000.0


class IdleBoundTest(unittest.TestCase):
    def setUp(self):
        serverlib.reset_variant_files()
        self.server = Server(serverlib.VARIANT)

    def tearDown(self):
        try:
            rc, _ = self.server.stop()
            self.assertEqual(rc, 0)
        finally:
            self.server.kill()
            kill_standins()

    def closed_after(self, s):
        """Seconds until the server closes `s`, which says nothing more."""
        t0 = time.monotonic()
        self.assertTrue(serverlib.is_closed(s, BOUND + 5), "the silent connection stays open")
        return time.monotonic() - t0

    def test_silent_connections_are_dropped_after_the_bound(self):
        # What the client sends before it falls silent, and what it gets back.
        hello = [serverlib.HELLO]
        cases = {
            "nothing": ([], b""),
            "part of the hello": ([serverlib.HELLO[:10]], b""),
            "the hello": (hello, serverlib.SERVER_HELLO),
            "an unknown command": (hello + [CMD + b"NOOP#"], serverlib.SERVER_HELLO),
            "UISTARTED, no request waiting": (hello + [CMD + b"UISTARTED#"],
                                              serverlib.SERVER_HELLO + RESP + b"OK"),
        }
        connections = {}
        for name, (blocks, _) in cases.items():
            s = self.server.connect()
            for block in blocks:
                s.sendall(block)
                time.sleep(0.05)
            connections[name] = s
        try:
            for name, s in connections.items():
                with self.subTest(name):
                    expected = cases[name][1]
                    received = b""
                    while len(received) < len(expected):
                        chunk = s.recv(4096)
                        if not chunk:
                            break
                        received += chunk
                    self.assertEqual(received, expected)
                    self.assertLess(self.closed_after(s), BOUND + 3)
            self.assertIn(f"Connection silent for {int(BOUND * 1000)} ms, closed", variant_trace())
            # Nobody else was held up meanwhile.
            self.assertEqual(self.server.command("CACHE#r#1"), RESP + b"OK")
        finally:
            for s in connections.values():
                s.close()

    def test_the_drop_is_not_early(self):
        with self.server.hello() as s:
            self.assertTrue(serverlib.is_open(s, BOUND - 1))
            self.assertLess(self.closed_after(s), 3)

    def test_dialog_answering_after_the_bound_is_kept(self):
        # The user takes longer than the bound to type; the request still gets the CAN.
        install_standin([["connect"], ["uistarted"], ["sleep", BOUND + 1.5], ["set", "246810"]])
        t0 = time.monotonic()
        self.assertEqual(self.server.pace("Reader slow", timeout=BOUND + 20), "246810")
        self.assertGreater(time.monotonic() - t0, BOUND + 1)
        self.assertNotIn("Connection silent", variant_trace())


if __name__ == "__main__":
    unittest.main()
