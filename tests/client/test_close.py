"""Every way of leaving the dialog without a CAN sends one empty SET and ends
the program: Cancel, Escape, the window's close box, the card leaving the
reader, and a reader without a card from the start. (A mute card cannot be
made here: the testbed's pcscd reports a card that refuses its power-up as
absent, which the empty-reader case covers.)"""

import time
import unittest

import clientlib



class Leaving(clientlib.CardInReader, unittest.TestCase):
    def open_dialog(self, reader=None, wait_ready=True):
        dialog = clientlib.Dialog(reader or self.reader, wait_ready=wait_ready)
        self.addCleanup(dialog.finish)
        return dialog

    def assert_cancelled(self, dialog, within=5):
        self.assertTrue(dialog.wait_exit(within), "the dialog did not close")
        time.sleep(0.3)
        self.assertEqual(dialog.set_cans(), [""], "exactly one SET, with an empty CAN")

    def test_user_cancels(self):
        cases = {
            "Cancel button": lambda d: d.key("Tab", "space"),  # focus moves from the field to Cancel
            "Escape": lambda d: d.key("Escape"),
            "close box": lambda d: d.close_box(),
        }
        for name, leave in cases.items():
            with self.subTest(name):
                dialog = self.open_dialog()
                dialog.type("123")  # a partial CAN is not sent
                leave(dialog)
                self.assert_cancelled(dialog)

    def test_card_removed(self):
        dialog = self.open_dialog()
        dialog.type("123456")
        self.card.remove()
        try:
            # The watcher polls every 500 ms.
            self.assert_cancelled(dialog, within=3)
        finally:
            self.card.insert()

    def test_no_usable_card_at_start(self):
        cases = {
            "unknown reader": lambda: None,
            "card removed": lambda: self.card.remove(),
        }
        for name, prepare in cases.items():
            with self.subTest(name):
                # The name also shows that the SET carries it in UTF-8, as given.
                reader = 'Lesnik Ë & "Co" 00 00' if name == "unknown reader" else None
                prepare()
                try:
                    dialog = self.open_dialog(reader, wait_ready=False)
                    self.assertTrue(dialog.server.wait_command(b"UISTARTED"))
                    self.assert_cancelled(dialog)
                finally:
                    if name == "card removed":
                        self.card.insert()


if __name__ == "__main__":
    unittest.main()
