"""A run that never touches a card neither loads nor finalises the PKCS#11
module, although a module is in place."""

import os
import shutil
import tempfile
import unittest

import carddesklib as lib

PREFIX = os.environ["CARDDESK_PROC_PREFIX"]
PROGRAM = os.path.join(PREFIX, "bin", "CardDesk")
MODULE = os.path.join(PREFIX, "lib", "eidkd-pkcs11.so")
STANDIN = os.path.join(os.environ["CARDDESK_STANDIN_DIR"], "p11_good.so")


class ModuleAtExitTest(unittest.TestCase):
    def test_exit_without_card_access_finalises_nothing(self):
        os.makedirs(os.path.dirname(MODULE), exist_ok=True)
        shutil.copyfile(STANDIN, MODULE)
        self.addCleanup(os.unlink, MODULE)
        scratch = tempfile.mkdtemp(prefix="carddesk-module-")
        self.addCleanup(shutil.rmtree, scratch, True)
        events = os.path.join(scratch, "module.log")

        app = lib.CardDesk(PROGRAM, env={"CARDDESK_TEST_MODULE_LOG": events})
        self.addCleanup(app.stop)
        desktop = lib.Desktop()
        self.addCleanup(desktop.close)
        app.start()
        window = desktop.wait_window(app.process.pid, "eID-KD Middleware")
        self.assertIsNotNone(window)
        desktop.send_delete(window)
        self.assertEqual(app.wait(), 0)

        self.assertFalse(os.path.exists(events), "the module was loaded")
        self.assertNotIn("loaded OK", app.log())
        self.assertIn("eID-KD Middleware exited", app.log())


if __name__ == "__main__":
    unittest.main()
