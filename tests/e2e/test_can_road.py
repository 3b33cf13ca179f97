"""The road of a CAN: a PACE request reaches eidKdUIServer, which starts the
real eidKdUIClient; what the user types comes back as the answer, and the
cache answers the next request without asking again."""

import os
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, os.path.join(HERE, "..", "client"))

import eidkd_testbed as tb  # noqa: E402
import serverlib  # noqa: E402
import clientlib  # noqa: E402


def dialog_pids(server_pid):
    """Children of the server that run eidKdUIClient."""
    pids = []
    for pid in tb.children_of(server_pid):
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "eidKdUIClient":
                pids.append(pid)
        except OSError:
            continue
    return pids


class Pace(threading.Thread):
    """A PACE request running in the background, as the module sends it."""

    def __init__(self, server, reader, counter="0"):
        super().__init__(daemon=True)
        self.server, self.reader, self.counter = server, reader, counter
        self.answer = "pending"
        self.start()

    def run(self):
        self.answer = self.server.pace(self.reader, "6", self.counter, timeout=60)

    def result(self, timeout=30):
        self.join(timeout)
        return self.answer


class CanRoad(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.TemporaryDirectory()
        os.environ["HOME"] = self.home.name  # the dialog inherits the server's environment
        self.card = tb.VirtualCard("contact", 0)
        self.server = serverlib.Server()
        self.x11 = clientlib.X11()

    def tearDown(self):
        for pid in dialog_pids(self.server.pid):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        self.server.stop()
        self.server.kill()
        self.card.stop()
        self.x11.close()
        self.home.cleanup()

    def dialog_window(self):
        pids = clientlib.wait_until(lambda: dialog_pids(self.server.pid), 15)
        self.assertTrue(pids, "the server did not start eidKdUIClient")
        entry = self.x11.wait_window(pids[0], timeout=15)
        self.assertIsNotNone(entry, "eidKdUIClient showed no window")
        time.sleep(0.5)  # a window just mapped may not take input yet
        return pids[0], entry[0]

    def test_typed_can_answers_the_request_and_is_cached(self):
        reader = self.card.reader_name
        pace = Pace(self.server, reader)
        pid, window = self.dialog_window()
        clientlib.type_text(self.x11, window, "482913")
        clientlib.key(self.x11, window, "Return")
        self.assertEqual(pace.result(), "482913")
        self.assertTrue(clientlib.wait_until(lambda: not dialog_pids(self.server.pid), 10))

        # The module stores a CAN that worked; the next request needs no dialog.
        self.server.cache(reader, "482913")
        t0 = time.monotonic()
        self.assertEqual(self.server.pace(reader), "482913")
        self.assertLess(time.monotonic() - t0, 3)
        self.assertEqual(dialog_pids(self.server.pid), [])

        # Taking the card out forgets the CAN: the user is asked again.
        self.card.remove()
        time.sleep(1.5)
        self.card.insert()
        pace = Pace(self.server, reader, counter="1")
        pid, window = self.dialog_window()
        clientlib.key(self.x11, window, "Escape")
        self.assertEqual(pace.result(), "")

    def test_cancel_and_card_removal_answer_empty(self):
        reader = self.card.reader_name
        pace = Pace(self.server, reader)
        pid, window = self.dialog_window()
        self.x11.delete_window(window)
        self.assertEqual(pace.result(), "")
        # The empty answer is cached while the card stays: no second dialog.
        self.assertEqual(self.server.pace(reader), "")
        self.assertEqual(dialog_pids(self.server.pid), [])

        # With the card gone, the cache entry goes too; a new request asks,
        # and removing the card closes the dialog as cancelled.
        self.card.remove()
        time.sleep(1.5)
        self.card.insert()
        pace = Pace(self.server, reader)
        self.dialog_window()
        self.card.remove()
        self.assertEqual(pace.result(), "")


if __name__ == "__main__":
    unittest.main()
