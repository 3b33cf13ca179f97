"""A second CardDesk of the same user is refused with a warning in the
configured language and leaves the first one alone."""

import os
import unittest

import carddesklib as lib

PROGRAM = os.path.join(os.environ["CARDDESK_PROC_PREFIX"], "bin", "CardDesk")


class SecondInstanceTest(unittest.TestCase):
    def check_refused(self, stored_language, main_title, warning_title):
        first = lib.CardDesk(PROGRAM)
        self.addCleanup(first.stop)
        first.write_settings(f"[Languages]\nSelected={stored_language}\n")
        second = lib.CardDesk(PROGRAM, home=first.home)
        self.addCleanup(second.stop)
        desktop = lib.Desktop()
        self.addCleanup(desktop.close)

        first.start()
        main = desktop.wait_window(first.process.pid, main_title)
        self.assertIsNotNone(main, "the first window did not appear")
        log_before = first.log()

        second.start()
        warning = desktop.wait_window(second.process.pid, warning_title)
        self.assertIsNotNone(warning, f"no \"{warning_title}\" box from the second copy")
        # The second copy has no main window and writes no log.
        self.assertEqual([t for t, _ in desktop.windows(second.process.pid)], [warning_title])
        self.assertEqual(first.log(), log_before)

        desktop.send_delete(warning)
        self.assertNotEqual(second.wait(), 0)
        self.assertEqual(first.log(), log_before)

        # The first copy runs on and shuts down normally.
        self.assertIsNone(first.process.poll())
        self.assertIsNotNone(desktop.wait_window(first.process.pid, main_title, timeout=2))
        desktop.send_delete(main)
        self.assertEqual(first.wait(), 0)
        self.assertTrue(first.log().rstrip("\n").endswith(
            "eID-KD Middleware exited\n" + lib.BANNER))
        self.assertEqual(first.log().count("eID-KD Middleware started"), 1)

    def test_warning_in_english(self):
        self.check_refused(lib.LANGUAGE_ID_ENGLISH_US, "eID-KD Middleware", "Warning")

    def test_warning_in_kaldoran(self):
        self.check_refused(lib.LANGUAGE_ID_KALDORAN, "eID-KD Mezvara", "Varnë")


if __name__ == "__main__":
    unittest.main()
