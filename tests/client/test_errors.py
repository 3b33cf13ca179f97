"""The error box "An internal error occurred": when the server cannot be
reached, refuses the dialog or does not answer it within the bound (the
dialog then offers only Cancel and close), and when a SET is not acknowledged
(the dialog stays for a retry)."""

import time
import unittest

import clientlib
import eidkd_testbed as tb
from clientlib import RESP_HEADER, SERVER_WAIT_BOUND, SILENT

READER = 2


def refuse_uistarted(command):
    return None  # close without a reply


def bare_response(command):
    return RESP_HEADER  # the header alone is no acknowledgement


def silent(command):
    return SILENT


class NoConnection(unittest.TestCase):
    """No card is needed: without a connection no card watcher runs, so the
    dialog stays open until the user closes it."""

    CASES = {
        "nothing listens": None,
        "hello refused": dict(hello=None),
        "wrong hello": dict(hello=b"eidKDUI Server Hallo v1.0"),
        "hello without version": dict(hello=b"eidKDUI Server Hello"),
        "UISTARTED refused": dict(reply=refuse_uistarted),
        "UISTARTED not acknowledged": dict(reply=bare_response),
    }
    # A server that accepts and then says nothing: the error comes after the
    # client's bound, and the client lets the connection go.
    SILENT_CASES = {
        "hello never answered": dict(hello=SILENT),
        "UISTARTED never answered": dict(reply=silent),
    }

    def test_error_box_after_the_bound_when_the_server_says_nothing(self):
        for name, behaviour in self.SILENT_CASES.items():
            with self.subTest(name):
                server = clientlib.FakeServer(**behaviour)
                started = time.monotonic()
                client = clientlib.Client(["-p", str(server.port), "-r", tb.READERS[READER]["name"]])
                x = clientlib.X11()
                try:
                    box = x.wait_window(client.pid, title="Error", timeout=SERVER_WAIT_BOUND + 20)
                    waited = time.monotonic() - started
                    self.assertTrue(box, "no error box; output:\n" + client.output())
                    self.assertGreater(waited, SERVER_WAIT_BOUND - 1)
                    self.assertLess(waited, SERVER_WAIT_BOUND + 15)
                    # The silent connection was closed by the client.
                    self.assertTrue(clientlib.wait_until(lambda: server.peer_closed, 5))
                    self.check_error_then_close(client, server, x, box)
                finally:
                    client.stop()
                    x.close()
                    server.close()

    def test_error_box_then_only_closing(self):
        for name, behaviour in self.CASES.items():
            with self.subTest(name):
                if behaviour is None:
                    port = clientlib.unused_port()
                    server = None
                    client = clientlib.Client(["-p", str(port), "-r", tb.READERS[READER]["name"]])
                else:
                    server = clientlib.FakeServer(**behaviour)
                    client = clientlib.Client(["-p", str(server.port), "-r",
                                               tb.READERS[READER]["name"]])
                x = clientlib.X11()
                try:
                    self.check_error_then_close(client, server, x)
                finally:
                    client.stop()
                    x.close()
                    if server:
                        server.close()

    def check_error_then_close(self, client, server, x, box=None):
        box = box or x.wait_window(client.pid, title="Error")
        self.assertTrue(box, "no error box; output:\n" + client.output())
        self.assertLess(box[2][2], 400, "the error box is not the dialog")
        self.assertTrue(clientlib.dismiss(x, client.pid, box[0]), "the error box does not go away")
        found = clientlib.wait_until(
            lambda: [w for w in x.windows(client.pid) if w[1] == "eID-KD Middleware"], 10)
        self.assertTrue(found, "no dialog after the error box")
        dialog = found[0][0]
        time.sleep(0.3)
        # The field and OK are disabled: nothing typed reaches a SET.
        clientlib.type_text(x, dialog, "123456")
        clientlib.click_ok(x, dialog)
        time.sleep(1.0)
        self.assertIsNone(client.proc.poll(), "the dialog closed by itself")
        if server:
            self.assertFalse([c for c in server.sets() if c.endswith(b"#123456")])
        x.delete_window(dialog)
        self.assertIsNotNone(client.wait(5), "close box did not end the program")
        if server:
            # With no connection left nothing is sent; after a refused
            # UISTARTED on an open connection only the empty SET may arrive.
            self.assertTrue(all(c.endswith(b"#") for c in server.sets()), server.sets())


class UnacknowledgedSet(clientlib.CardInReader, unittest.TestCase):
    def test_retry_or_cancel_after_an_unacknowledged_set(self):
        # then: the key pressed after the error box; expected: the CANs sent.
        cases = [("Return", ["123456", "123456"]), ("Escape", ["123456", ""])]
        for then, expected in cases:
            with self.subTest(then=then):
                answered = []

                def reply(command):
                    if command.startswith(b"SET#") and not answered:
                        answered.append(command)
                        return RESP_HEADER
                    return RESP_HEADER + b"OK"

                server = clientlib.FakeServer(reply=reply)
                dialog = clientlib.Dialog(self.reader, server=server)
                try:
                    dialog.type("123456")
                    dialog.key("Return")
                    box = dialog.x.wait_window(dialog.client.pid, title="Error")
                    self.assertTrue(box, "no error box after the unacknowledged SET")
                    self.assertTrue(clientlib.dismiss(dialog.x, dialog.client.pid, box[0]),
                                    "the error box does not go away")
                    time.sleep(0.3)
                    self.assertTrue(dialog.running())
                    dialog.key(then)
                    self.assertTrue(dialog.wait_exit(5))
                    self.assertEqual(dialog.set_cans(), expected)
                finally:
                    dialog.finish()
                    server.close()


if __name__ == "__main__":
    unittest.main()
