"""The CAN cache and its reader monitors, with virtual cards in the testbed's
readers 1 and 3: CANs served without a dialog while the card stays, dropped
when it leaves."""

import time
import unittest

import eidkd_testbed as tb

import memscan
import serverlib
from serverlib import CMD, RESP, Server, install_standin, kill_standins, standin_runs, variant_trace, wait_for

READER = tb.READERS[1]["name"]
LONG_READER = tb.READERS[3]["name"]
DIALOG_CAN = [["connect"], ["uistarted"], ["set", "654321"]]
DIALOG_CANCEL = [["connect"], ["uistarted"], ["set", ""]]
# The connections the server serves at once.
CONNECTION_CAP = 32


def cleared(reader):
    return f'CAN cache cleared for reader "{reader}"' in variant_trace()


class CacheTest(unittest.TestCase):
    def setUp(self):
        serverlib.reset_variant_files()
        install_standin(DIALOG_CAN)
        self.cards = []
        self.server = Server(serverlib.VARIANT)

    def tearDown(self):
        try:
            rc, took = self.server.stop()
            self.assertEqual(rc, 0)
            self.assertLess(took, 1.5)
        finally:
            self.server.kill()
            kill_standins()
            for card in self.cards:
                card.stop()

    def card(self, reader_index):
        card = tb.VirtualCard("contact", reader_index)
        self.cards.append(card)
        return card

    def test_cached_can_is_served_until_the_card_leaves(self):
        card = self.card(1)
        self.server.cache(READER, "123456")
        self.assertTrue(wait_for(lambda: f'Card monitoring thread started for reader "{READER}"' in variant_trace()))
        for max_len in ("6", "0", "12"):
            self.assertEqual(self.server.pace(READER, max_len, "1"), "123456")
        self.assertEqual(standin_runs(), [])

        card.remove()
        removed = time.monotonic()
        self.assertTrue(wait_for(lambda: cleared(READER), 3, 0.02))
        self.assertLess(time.monotonic() - removed, 1.5)
        self.assertIn(f'card removed from reader "{READER}"', variant_trace())
        # Now the user is asked; a CAN typed in the dialog is not cached.
        self.assertEqual(self.server.pace(READER), "654321")
        card.insert()
        self.assertEqual(self.server.pace(READER), "654321")
        self.assertEqual(len(standin_runs()), 2)
        self.assertNotIn("123456", variant_trace())
        self.assertNotIn("654321", variant_trace())
        # The dropped entry and the dialog's answers were wiped.
        time.sleep(0.3)
        self.assertEqual(serverlib.memory_holds(self.server.pid, [b"123456", b"654321"]), set())

    def test_dropped_entries_leave_no_copy(self):
        # On a heap that keeps what is freed: two readers cached, the first
        # one's card leaves (its entry is erased and the second moves into its
        # place), then the second one's. Each CAN is found while cached, and
        # nowhere once its entry is dropped.
        self.server.stop()
        self.server = Server(serverlib.VARIANT, env=memscan.kept_heap_env())
        cards = {READER: self.card(1), LONG_READER: self.card(3)}
        cans = {READER: "471958", LONG_READER: "836092"}
        for reader, can in cans.items():
            self.server.cache(reader, can)
        self.assertTrue(wait_for(lambda: variant_trace().count("Card monitoring thread started") == 2))
        for reader, can in cans.items():
            found = memscan.copies(self.server.pid, can)
            self.assertGreater(found["utf8"], 0, f"{reader}: the scan finds the cached CAN")
        for gone, still in ((READER, LONG_READER), (LONG_READER, None)):
            with self.subTest(removed=gone):
                cards[gone].remove()
                self.assertTrue(wait_for(lambda: cleared(gone), 3, 0.02))
                found = memscan.copies(self.server.pid, cans[gone])
                print(f"{gone}, entry dropped: {found['copies']}", flush=True)
                self.assertEqual(found["utf8"] + found["wide"], 0, found["copies"])
                if still:
                    self.assertEqual(self.server.pace(still), cans[still])
        self.assertEqual(standin_runs(), [])

    def test_cancelled_dialog_caches_an_empty_can(self):
        card = self.card(3)
        install_standin(DIALOG_CANCEL)
        self.assertEqual(self.server.pace(LONG_READER), "")
        # Answered empty at once, without asking again, while the card stays.
        t0 = time.monotonic()
        for _ in range(3):
            self.assertEqual(self.server.pace(LONG_READER), "")
        self.assertLess(time.monotonic() - t0, 1)
        self.assertEqual(len(standin_runs()), 1)
        card.remove()
        self.assertTrue(wait_for(lambda: cleared(LONG_READER), 3))
        install_standin(DIALOG_CAN)
        self.assertEqual(self.server.pace(LONG_READER), "654321")

    def test_cache_twice_replaces_the_can(self):
        self.card(1)
        self.server.cache(READER, "111111")
        self.server.cache(READER, "222222")
        self.assertEqual(self.server.pace(READER), "222222")
        self.assertTrue(wait_for(lambda: "Card monitoring thread started for reader" in variant_trace()))
        time.sleep(0.6)
        self.assertEqual(variant_trace().count("Card monitoring thread started for reader"), 1)
        self.assertEqual(standin_runs(), [])

    def test_entry_dropped_at_once_without_a_responsive_card(self):
        for state in ("no card", "removed card", "mute card"):
            with self.subTest(state):
                serverlib.reset_variant_files()
                install_standin(DIALOG_CAN)
                card = None
                if state == "removed card":
                    card = self.card(1)
                    card.remove()
                elif state == "mute card":
                    # In the reader but silent at power-up: pcscd reports no usable card.
                    card = tb.VirtualCard("mute", 1, wait=False)
                    self.cards.append(card)
                    time.sleep(1)
                try:
                    self.server.cache(READER, "123456")
                    self.assertTrue(wait_for(lambda: cleared(READER), 2))
                    self.assertNotIn("Card monitoring thread started", variant_trace())
                    self.assertEqual(self.server.pace(READER), "654321")
                finally:
                    if card:
                        card.stop()
                        self.cards.remove(card)

    def test_cans_that_do_not_fit(self):
        self.card(1)
        # Longer than 6 characters: refused, the cache stays as it was.
        self.server.cache(READER, "1234567")
        self.assertEqual(self.server.pace(READER), "654321")
        self.assertEqual(len(standin_runs()), 1)
        # A cached CAN longer than the requested maximum is not handed out
        # shortened: the user is asked instead.
        self.server.cache(READER, "123456")
        install_standin([["connect"], ["uistarted"], ["set", "9876"]])
        self.assertEqual(self.server.pace(READER, "4"), "9876")
        self.assertEqual(len(standin_runs()), 1)
        self.assertEqual(self.server.pace(READER, "6"), "123456")
        self.assertEqual(len(standin_runs()), 1)

    def test_readers_are_cached_separately(self):
        card1 = self.card(1)
        self.card(3)
        self.server.cache(READER, "111111")
        self.server.cache(LONG_READER, "333333")
        card1.remove()
        self.assertTrue(wait_for(lambda: cleared(READER), 3))
        self.assertEqual(self.server.pace(LONG_READER), "333333")
        self.assertEqual(self.server.pace(READER), "654321")
        # Reader names are compared exactly.
        self.assertEqual(self.server.pace(LONG_READER.lower()), "654321")
        self.assertEqual(len(standin_runs()), 2)

    def test_connections_past_the_cap_are_closed_while_the_cache_answers(self):
        self.card(1)
        self.server.cache(READER, "123456")
        self.assertTrue(wait_for(lambda: "Card monitoring thread started for reader" in variant_trace()))
        time.sleep(0.3)  # the CACHE connection's thread has ended
        # The cap's worth of connections, each served (it got the hello).
        held = [self.server.hello() for _ in range(CONNECTION_CAP)]
        extra = []
        try:
            # Further ones are closed at once, again and again: accepting goes on.
            for _ in range(8):
                s = self.server.connect()
                extra.append(s)
                self.assertTrue(serverlib.is_closed(s, 1.0), "a connection past the cap is served")
            self.assertIn("Too many connections, connection closed", variant_trace())
            # A served connection still gets the cached CAN meanwhile.
            held[0].sendall(CMD + f"PACE#{READER}#6#0".encode())
            self.assertEqual(serverlib.recv_reply(held[0]), RESP + b"123456")
            held[0].close()
            # Its place comes free, and a new connection is served again.
            self.assertTrue(wait_for(lambda: self.server_answers_pace(), 3))
            self.assertEqual(standin_runs(), [])
        finally:
            for s in held + extra:
                s.close()

    def server_answers_pace(self):
        try:
            return self.server.pace(READER, timeout=2) == "123456"
        except (OSError, AssertionError):
            return False


if __name__ == "__main__":
    unittest.main()
