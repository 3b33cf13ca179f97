"""The language CardDesk starts in: from the system locale when none is
stored, else from the stored number."""

import os
import re
import unittest

import carddesklib as lib

PROGRAM = os.path.join(os.environ["CARDDESK_PROC_PREFIX"], "bin", "CardDesk")
ENGLISH = ("eID-KD Middleware", "English (United States)")
KALDORAN = ("eID-KD Mezvara", "Kaldoran")


def stored_language(settings):
    m = re.search(r"^\[Languages\]\n(?:.*\n)*?Selected=(\d+)$", settings or "", re.M)
    return int(m.group(1)) if m else None


class LanguageTest(unittest.TestCase):
    def run_app(self, env, settings=None):
        """Runs CardDesk until its window shows, closes it; returns the window
        title, the language logged and the settings file afterwards."""
        app = lib.CardDesk(PROGRAM, env=env)
        self.addCleanup(app.stop)
        if settings is not None:
            app.write_settings(settings)
        desktop = lib.Desktop()
        self.addCleanup(desktop.close)
        app.start()
        window = lib.wait_for(lambda: desktop.windows(app.process.pid))
        self.assertIsNotNone(window, "no window")
        title, handle = window[0]
        desktop.send_delete(handle)
        self.assertEqual(app.wait(), 0)
        logged = re.search(r"Initial GUI language = (.*)", app.log()).group(1)
        return title, logged, app.settings()

    def test_from_the_system_locale(self):
        cases = [
            ({"LANG": "en_US.UTF-8"}, ENGLISH, 60),
            ({"LANG": "en_GB.UTF-8"}, ENGLISH, 60),   # an English variant
            ({"LANG": "en_ZW.UTF-8"}, ENGLISH, 60),
            ({"LANG": "kd_KD.UTF-8"}, KALDORAN, 240),
            ({"LANG": "de_DE.UTF-8"}, ENGLISH, 60),   # any other language
            ({"LANG": "C.UTF-8"}, ENGLISH, 60),
            ({"LANG": "de_DE.UTF-8", "LC_ALL": "kd_KD.UTF-8"}, KALDORAN, 240),
            ({"LANG": "kd_KD.UTF-8", "LC_ALL": "de_DE.UTF-8"}, ENGLISH, 60),
        ]
        for env, (title, name), stored in cases:
            with self.subTest(env=env):
                got_title, logged, settings = self.run_app(env)
                self.assertEqual((got_title, logged), (title, name))
                self.assertEqual(stored_language(settings), stored)

    def test_from_the_stored_number(self):
        # The system locale does not matter once a number is stored.
        cases = [
            (60, ENGLISH, 60),
            (240, KALDORAN, 240),
            (241, KALDORAN, 241),     # the old Kaldoran number stays in the file
            (999, ENGLISH, 60),       # a language the system cannot provide
            (-5, ENGLISH, 60),
        ]
        for stored, (title, name), after in cases:
            with self.subTest(stored=stored):
                got_title, logged, settings = self.run_app(
                    {"LANG": "de_DE.UTF-8"}, f"[Languages]\nSelected={stored}\n")
                self.assertEqual((got_title, logged), (title, name))
                self.assertEqual(stored_language(settings), after)


if __name__ == "__main__":
    unittest.main()
