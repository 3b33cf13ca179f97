"""Wire protocol of the installed eidKdUIServer: hellos, command parsing,
replies, what follows on the connection, and bad input."""

import os
import socket
import threading
import time
import unittest

from serverlib import CMD, HELLO, RESP, SERVER_HELLO, Server, is_closed, is_open, recv_reply


class ProtocolTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()

    @classmethod
    def tearDownClass(cls):
        rc, _ = cls.server.stop()
        cls.server.kill()
        assert rc == 0, rc

    def tearDown(self):
        # Whatever a test did, the server must still answer at once.
        self.assertEqual(self.server.command("CACHE#alive check#1"), RESP + b"OK")

    def test_hello_variants(self):
        cases = [
            ("exactly the 20 bytes", HELLO, True),
            ("hello followed by extra text", HELLO + b" v2.0 and more", True),
            ("4095 bytes", HELLO + b"x" * (4095 - len(HELLO)), True),
            ("19 bytes", HELLO[:19], False),
            ("wrong case", HELLO.lower(), False),
            ("command header instead", CMD + b"UISTARTED#", False),
            ("4096 bytes", HELLO + b"x" * (4096 - len(HELLO)), False),
            ("8000 bytes", HELLO + b"x" * 8000, False),
        ]
        for name, block, accepted in cases:
            with self.subTest(name):
                with self.server.connect() as s:
                    s.sendall(block)
                    if accepted:
                        self.assertEqual(s.recv(4096), SERVER_HELLO)
                        # The server now waits for a command.
                        self.assertTrue(is_open(s))
                    else:
                        self.assertTrue(is_closed(s))

    def test_commands_that_close(self):
        # Each block is sent after the hellos; the reply, if any, comes before the close.
        cases = [
            ("header only", CMD, b""),
            ("header and one #", CMD + b"#", b""),
            ("only separators", CMD + b"####", b""),
            ("header without its blank", b"eidKDUI Client CMD:CACHE#r#1", b""),
            ("CACHE", CMD + b"CACHE#reader#123456", RESP + b"OK"),
            ("CACHE with runs of #", CMD + b"##CACHE###reader##123456#", RESP + b"OK"),
            ("CACHE without CAN", CMD + b"CACHE#reader", b""),
            ("CACHE without reader", CMD + b"CACHE", b""),
            ("SET with CAN", CMD + b"SET#reader#123456", RESP + b"OK"),
            ("SET without CAN", CMD + b"SET#reader", RESP + b"OK"),
            ("SET with 7 characters", CMD + b"SET#reader#1234567", RESP + b"OK"),
            ("SET without reader", CMD + b"SET#", b""),
            ("PACE without fields", CMD + b"PACE", b""),
            ("PACE without counter", CMD + b"PACE#reader#6", b""),
            ("PACE with counter -1", CMD + b"PACE#reader#6#-1", b""),
            ("non-UTF-8 reader", CMD + b"CACHE#\xff\xfe\x80 reader#123456", RESP + b"OK"),
            ("4096-byte command", CMD + b"CACHE#" + b"r" * (4096 - len(CMD) - 6), b""),
            ("4095-byte command", CMD + b"CACHE#" + b"r" * (4093 - len(CMD) - 6) + b"#1", RESP + b"OK"),
        ]
        for name, block, expected in cases:
            with self.subTest(name):
                with self.server.hello() as s:
                    s.sendall(block)
                    self.assertEqual(recv_reply(s), expected)
                    self.assertTrue(is_closed(s))

    def test_commands_that_keep_the_connection(self):
        with self.server.hello() as s:
            # UISTARTED answers OK; further fields are ignored.
            for block in (b"UISTARTED#", b"UISTARTED#extra#fields"):
                s.sendall(CMD + block)
                self.assertEqual(s.recv(4096), RESP + b"OK")
                self.assertTrue(is_open(s))
            # Unknown names, lower case included, get no reply and no close.
            for block in (b"uistarted#", b"PACE2#r#6#0", b"Cache#r#1", b"\xc3\x28#x"):
                s.sendall(CMD + block)
                self.assertTrue(is_open(s))
            # The connection still takes a command that ends it.
            s.sendall(CMD + b"SET#reader#")
            self.assertEqual(s.recv(4096), RESP + b"OK")
            self.assertTrue(is_closed(s))

    def test_server_waits_for_the_peer_to_close(self):
        # After its reply the server shuts down its side and drains until the peer closes.
        with self.server.hello() as s:
            s.sendall(CMD + b"CACHE#reader#1")
            self.assertEqual(s.recv(4096), RESP + b"OK")
            self.assertEqual(s.recv(4096), b"")
            s.sendall(b"late data is read and discarded")

    def test_peer_closing_at_any_point(self):
        port = self.server.port
        stages = [
            [],
            [HELLO[:10]],
            [HELLO],
            [HELLO, CMD[:5]],
            [HELLO, CMD + b"UISTARTED#"],
            [HELLO, CMD + b"CACHE#r#1"],        # closes without reading the reply
            [HELLO, CMD + b"uistarted#"],
        ]
        for sends in stages:
            for reset in (False, True):
                with self.subTest(sends=sends, reset=reset):
                    s = socket.create_connection(("127.0.0.1", port), timeout=5)
                    for block in sends:
                        s.sendall(block)
                        time.sleep(0.02)
                    if reset:
                        # An abortive close (RST) instead of FIN.
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                    s.close()
        time.sleep(0.2)
        self.assertIsNone(self.server.proc.poll())

    def test_idle_and_bad_connections_do_not_stall_others(self):
        idle = [self.server.connect() for _ in range(5)]           # never send anything
        waiting = [self.server.hello() for _ in range(5)]          # hello, then nothing
        try:
            errors = []

            # At most 16 at a time: with the 10 connections above they stay
            # under the server's cap on connections served at once.
            gate = threading.BoundedSemaphore(16)

            def garbage(i):
                try:
                    with gate, self.server.connect() as s:
                        s.sendall(os.urandom(1 + (i * 397) % 6000))
                        is_closed(s, 5)
                except OSError:
                    pass
                except AssertionError as e:
                    errors.append(e)

            threads = [threading.Thread(target=garbage, args=(i,)) for i in range(40)]
            for t in threads:
                t.start()
            t0 = time.monotonic()
            for _ in range(20):
                self.assertEqual(self.server.command("CACHE#r#1"), RESP + b"OK")
            self.assertLess(time.monotonic() - t0, 5)
            for t in threads:
                t.join(10)
            self.assertFalse(errors)
        finally:
            for s in idle + waiting:
                s.close()

    def test_ipv6_client_of_the_same_user_is_served(self):
        # A dual-stack client reaches 127.0.0.1 through a v4-mapped address.
        try:
            s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect(("::ffff:127.0.0.1", self.server.port))
        except OSError as e:
            self.fail(f"no IPv6 loopback socket here: {e}")
        with s:
            s.sendall(HELLO)
            self.assertEqual(s.recv(4096), SERVER_HELLO)


if __name__ == "__main__":
    unittest.main()
