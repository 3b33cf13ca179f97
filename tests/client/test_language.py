"""Language and prompt of the dialog.

The window titles show the language in use ("eID-KD Middleware" or its
Kaldoran translation, and the error box's caption). The prompt chosen by the
retry counter is told apart by the dialog's width: a private copy of the
program gets a test catalogue that turns one prompt into a very long text and
the other into a short one, and the dialog fits itself to its texts.

The runs use a server port where nothing listens: the error box comes first
and no card watcher runs, so the dialog stays open without a card.
"""

import os
import shutil
import subprocess
import tempfile
import time
import unittest

import clientlib
from clientlib import LANG_ENGLISH_US, LANG_KALDORAN, LANG_KALDORAN_OLD

ENGLISH = ("Error", "eID-KD Middleware")
KALDORAN = ("Falë", "eID-KD Mezvara")

FIRST_PROMPT = "Please enter the CAN of your card in the field below."
RETRY_PROMPT = "Authentication failed. Please enter the correct CAN value."


def read(path):
    with open(path) as f:
        return f.read()


class Run:
    """The program up to its dialog, through the error box."""

    def __init__(self, test, args=(), language=None, program=clientlib.CLIENT, env=None):
        self.test = test
        self.client = clientlib.Client(["-p", str(clientlib.unused_port()), "-r", "R"] + list(args),
                                       language=language, program=program, env=env)
        self.x = clientlib.X11()
        test.addCleanup(self.close)

    def titles_and_width(self):
        box = clientlib.wait_until(lambda: self.x.windows(self.client.pid), 15)
        self.test.assertTrue(box, "no window; output:\n" + self.client.output())
        box_window, box_title, _ = box[0]
        self.test.assertTrue(clientlib.dismiss(self.x, self.client.pid, box_window),
                             "the error box does not go away")
        dialog = clientlib.wait_until(
            lambda: [w for w in self.x.windows(self.client.pid) if w[0] != box_window], 10)
        self.test.assertTrue(dialog, "no dialog after the error box")
        window, title, geometry = dialog[0]
        self.x.delete_window(window)
        self.test.assertIsNotNone(self.client.wait(5), "close box did not end the program")
        return (box_title, title), geometry[2]

    def close(self):
        self.client.stop()
        self.x.close()


class Language(unittest.TestCase):
    def test_language_choice(self):
        # stored "Languages/Selected" (None: absent), system LANG, expected.
        cases = [
            (None, "C.UTF-8", ENGLISH),
            (None, "en_US.UTF-8", ENGLISH),
            (None, "de_DE.UTF-8", ENGLISH),
            (None, "kd_KD.UTF-8", KALDORAN),
            (LANG_ENGLISH_US, "kd_KD.UTF-8", ENGLISH),
            (59, "C.UTF-8", ENGLISH),             # English (UK)
            (LANG_KALDORAN, "C.UTF-8", KALDORAN),
            (LANG_KALDORAN_OLD, "C.UTF-8", KALDORAN),
            (88, "kd_KD.UTF-8", ENGLISH),         # outside the table: English
            (276, "C.UTF-8", ENGLISH),            # a toolkit number, not a stored one
        ]
        for stored, lang, expected in cases:
            with self.subTest(stored=stored, lang=lang):
                run = Run(self, language=stored, env={"LANG": lang})
                settings = os.path.join(run.client.home, ".eidKdUIClient")
                before = read(settings) if stored is not None else None
                titles, _ = run.titles_and_width()
                self.assertEqual(titles, expected)
                # The program reads its settings and never writes them.
                if stored is None:
                    self.assertFalse(os.path.exists(settings))
                else:
                    self.assertEqual(read(settings), before)


class Prompt(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="uiclient-prompt-")
        cls.program = os.path.join(cls.dir, "eidKdUIClient")
        shutil.copy2(clientlib.CLIENT, cls.program)
        languages = os.path.join(cls.dir, "Languages", "kd")
        os.makedirs(languages)
        po = os.path.join(cls.dir, "uiclient.po")
        with open(po, "w") as f:
            f.write('msgid ""\nmsgstr "Content-Type: text/plain; charset=UTF-8\\n"\n\n')
            f.write(f'msgid "{FIRST_PROMPT}"\nmsgstr "first {"m" * 150}"\n\n')
            f.write(f'msgid "{RETRY_PROMPT}"\nmsgstr "retry"\n')
        subprocess.run(["msgfmt", "-o", os.path.join(languages, "uiclient.mo"), po], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_prompt_follows_the_retry_counter(self):
        first_width = None
        cases = [([], FIRST_PROMPT), (["-c", "0"], FIRST_PROMPT), (["-c", "1"], RETRY_PROMPT),
                 (["--counter=7"], RETRY_PROMPT), (["-c", "-1"], RETRY_PROMPT)]
        for args, prompt in cases:
            with self.subTest(args=args):
                run = Run(self, args, language=LANG_KALDORAN, program=self.program)
                _, width = run.titles_and_width()
                if prompt == FIRST_PROMPT:
                    # The long translation of the first prompt widens the dialog.
                    self.assertGreater(width, 800)
                    if first_width is not None:
                        self.assertEqual(width, first_width)
                    first_width = width
                else:
                    self.assertEqual(width, 400)


if __name__ == "__main__":
    unittest.main()
