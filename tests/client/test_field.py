"""The CAN field: digits only, at most 6, OK at exactly 6, pasted text
filtered with the bell. Whether OK is enabled is seen by pressing Enter (the
dialog's default button is OK): an enabled OK sends SET with the field's
content. Bells are seen through the X server's RECORD extension."""

import time
import unittest

import clientlib



class CanField(clientlib.CardInReader, unittest.TestCase):
    def setUp(self):
        self.bells = clientlib.BellRecorder()
        self.addCleanup(self.bells.close)
        self.dialog = clientlib.Dialog(self.reader)
        self.addCleanup(self.dialog.finish)

    def rung(self):
        return self.bells.count(self.dialog.window)

    def press_ok_expecting_nothing(self):
        self.dialog.key("Return")
        time.sleep(0.7)
        self.assertEqual(self.dialog.set_cans(), [])
        self.assertTrue(self.dialog.running())

    def press_ok(self):
        self.dialog.key("Return")
        self.assertTrue(self.dialog.server.wait_command(b"SET#"), "no SET after OK")
        self.assertTrue(self.dialog.wait_exit(), "still running after OK")

    def test_ok_needs_exactly_six_digits(self):
        self.dialog.type("12345")
        self.assertEqual(self.rung(), 0, "digits ring no bell")
        self.press_ok_expecting_nothing()
        self.dialog.type("6")
        self.press_ok()
        self.assertEqual(self.dialog.set_cans(), ["123456"])

    def test_clicking_ok(self):
        self.dialog.type("12345")
        self.dialog.click_ok()
        time.sleep(0.7)
        self.assertEqual(self.dialog.set_cans(), [])
        self.dialog.type("6")
        self.dialog.click_ok()
        self.assertTrue(self.dialog.server.wait_command(b"SET#"), "no SET after clicking OK")
        self.assertTrue(self.dialog.wait_exit())
        self.assertEqual(self.dialog.set_cans(), ["123456"])

    def test_seventh_digit_and_non_digits_are_refused(self):
        self.dialog.type("1a2 b3-4.5,67")
        self.assertGreater(self.rung(), 0, "a refused key rings the bell")
        self.press_ok()
        self.assertEqual(self.dialog.set_cans(), ["123456"])

    def test_clearing_disables_ok(self):
        self.dialog.type("123456")
        self.dialog.key("BackSpace")
        self.press_ok_expecting_nothing()
        self.dialog.key(*["BackSpace"] * 5)
        self.press_ok_expecting_nothing()
        self.dialog.type("654321")
        self.press_ok()
        self.assertEqual(self.dialog.set_cans(), ["654321"])

    def paste(self, text):
        owner = clientlib.ClipboardOwner(text)
        try:
            self.dialog.key("ctrl+v")
            time.sleep(0.3)
        finally:
            owner.close()

    def test_paste_keeps_the_digits(self):
        # Two digits, a letter, two digits: four digits stay, OK stays off,
        # and the caret ends after them.
        self.paste("12a34")
        self.assertEqual(self.rung(), 1)
        self.press_ok_expecting_nothing()
        self.dialog.type("56")
        self.press_ok()
        self.assertEqual(self.dialog.set_cans(), ["123456"])

    def test_paste_inside_the_digits_keeps_the_caret_there(self):
        # "1256", caret after "12", paste "3x": the field becomes "12356" with
        # the caret after "123", where the next digit goes.
        self.dialog.type("1256")
        self.dialog.key("Left", "Left")
        self.paste("3x")
        self.dialog.type("4")
        self.press_ok()
        self.assertEqual(self.dialog.set_cans(), ["123456"])

    def test_pasting_six_digits_enables_ok(self):
        self.paste("987654")
        self.assertEqual(self.rung(), 0, "pasted digits ring no bell")
        self.press_ok()
        self.assertEqual(self.dialog.set_cans(), ["987654"])


if __name__ == "__main__":
    unittest.main()
