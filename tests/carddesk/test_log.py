"""The log of CardDesk runs: banners, start and exit records, appended run
after run; no log at all when its directory cannot be made."""

import os
import re
import unittest

import carddesklib as lib

PROGRAM = os.path.join(os.environ["CARDDESK_PROC_PREFIX"], "bin", "CardDesk")
RECORD = re.compile(r"^(\d{2})-(\d{2})-(\d{4}) (\d{2}):(\d{2}):(\d{2}): (.*)$")


def run_once(app):
    """Starts CardDesk, waits for its window and closes it as a user would."""
    desktop = lib.Desktop()
    try:
        app.start()
        window = desktop.wait_window(app.process.pid, "eID-KD Middleware")
        if window is None:
            raise AssertionError("the main window did not appear")
        desktop.send_delete(window)
        return app.wait()
    finally:
        desktop.close()


def records(log):
    """(is banner, text) per line; time stamps checked and removed."""
    out = []
    for line in log.splitlines():
        if line == lib.BANNER:
            out.append((True, line))
            continue
        m = RECORD.match(line)
        if m is None:
            raise AssertionError(f"not a log record: {line!r}")
        day, month = int(m.group(1)), int(m.group(2))
        if not (1 <= day <= 31 and 1 <= month <= 12):
            raise AssertionError(f"time stamp is not day-month-year: {line!r}")
        out.append((False, m.group(7)))
    return out


class LogTest(unittest.TestCase):
    def setUp(self):
        self.app = lib.CardDesk(PROGRAM)
        self.addCleanup(self.app.stop)

    def test_runs_are_appended_with_banners(self):
        self.assertEqual(run_once(self.app), 0)
        first = self.app.log()
        run = [
            (True, lib.BANNER),
            (False, "eID-KD Middleware started"),
            (False, "Initial GUI language = English (United States)"),
            (False, "No Prefered Reader"),
            (False, "eID-KD Middleware exited"),
            (True, lib.BANNER),
        ]
        self.assertEqual(records(first), run)

        # The second run names the preferred reader and comes after the first.
        self.app.write_settings('PreferedReader=Gemalto "Desk" Reader 00 00\n'
                                + self.app.settings())
        self.app.process = None
        self.assertEqual(run_once(self.app), 0)
        second = self.app.log()
        self.assertTrue(second.startswith(first))
        self.assertEqual(records(second[len(first):]), [
            (True, lib.BANNER),
            (False, "eID-KD Middleware started"),
            (False, "Initial GUI language = English (United States)"),
            (False, 'Prefered reader = "Gemalto "Desk" Reader 00 00"'),
            (False, "eID-KD Middleware exited"),
            (True, lib.BANNER),
        ])
        # The settings were written back at exit, the reader kept.
        self.assertIn("Selected=60", self.app.settings())
        self.assertIn("PreferedReader=", self.app.settings())

    @unittest.skipIf(os.geteuid() == 0, "root writes into read-only directories")
    def test_no_log_when_its_directory_cannot_be_made(self):
        os.chmod(self.app.home, 0o555)
        self.assertEqual(run_once(self.app), 0)
        self.assertFalse(os.path.exists(os.path.join(self.app.home, ".CardDesk-data")))
        self.assertIsNone(self.app.log())


if __name__ == "__main__":
    unittest.main()
