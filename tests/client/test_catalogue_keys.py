"""Every text of eidKdUIClient's sources has a Kaldoran translation, and the
catalogue holds no key the program no longer uses."""

import glob
import os
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("EIDKD_SOURCE_DIR",
                        os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PO = os.path.join(SOURCE, "resources", "po", "kd", "uiclient.po")


def msgids(path):
    """The msgids of a catalogue, as printed by msgcat (one per line, no wrap)."""
    out = subprocess.run(["msgcat", "--no-wrap", "--no-location", path],
                         check=True, capture_output=True, text=True).stdout
    return {line[len('msgid "'):-1] for line in out.splitlines()
            if line.startswith('msgid "') and line != 'msgid ""'}


class CatalogueKeys(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.pot = os.path.join(self.dir.name, "uiclient.pot")
        sources = sorted(glob.glob(os.path.join(SOURCE, "ui-client", "*.cpp"))
                         + glob.glob(os.path.join(SOURCE, "ui-client", "*.h")))
        self.assertTrue(sources)
        subprocess.run(["xgettext", "--language=C++", "--from-code=UTF-8", "--keyword=_",
                        "--keyword=wxTRANSLATE", "--keyword=wxPLURAL:1,2", "-o", self.pot]
                       + sources, check=True)

    def tearDown(self):
        self.dir.cleanup()

    def test_every_key_is_translated(self):
        # msgcmp fails for a key of the sources that the catalogue lacks or
        # leaves untranslated.
        result = subprocess.run(["msgcmp", PO, self.pot], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_no_stale_keys(self):
        stale = msgids(PO) - msgids(self.pot)
        self.assertEqual(stale, set())

    def test_the_dialog_texts_are_keys(self):
        keys = msgids(self.pot)
        for text in ("eID-KD Middleware", "Reader Name", "Message", "CAN :", "Cancel", "OK",
                     'Reader \\"%s\\"', "An internal error occurred", "Error",
                     "Please enter the CAN of your card in the field below.",
                     "Authentication failed. Please enter the correct CAN value."):
            self.assertIn(text, keys)


if __name__ == "__main__":
    unittest.main()
