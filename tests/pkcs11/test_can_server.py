"""The CAN road end to end: the module, the real eidKdUIServer (its test build, whose
dialog program is the scripted stand-in of tests/server) and a contactless virtual card."""

import os
import subprocess
import sys
import unittest

import eidkd_testbed as tb

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ["EIDKD_SOURCE_DIR"], "tests", "server"))

import serverlib as sl  # noqa: E402
from test_can_road import DRIVER, MODULE, READER, CKR_OK, CKR_TOKEN_NOT_RECOGNIZED  # noqa: E402

def reset_card():
    from smartcard.scard import (SCardConnect, SCardDisconnect, SCardEstablishContext,
                                 SCardReleaseContext, SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1,
                                 SCARD_RESET_CARD, SCARD_SCOPE_USER, SCARD_SHARE_SHARED)
    _, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    hr, h, _ = SCardConnect(ctx, READER, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
    assert hr == 0, hr
    SCardDisconnect(h, SCARD_RESET_CARD)
    SCardReleaseContext(ctx)


DIALOG = [["connect"], ["uistarted"], ["set", "%s"]]


@unittest.skipUnless(sl.VARIANT and os.path.exists(sl.VARIANT), "no test build of eidKdUIServer")
class CanServerTest(unittest.TestCase):
    def setUp(self):
        sl.reset_variant_files()
        self.server = sl.Server(binary=sl.VARIANT)
        self.addCleanup(self.server.stop)
        self.addCleanup(sl.kill_standins)
        self.card = tb.VirtualCard("token-contactless", 0)
        self.addCleanup(self.card.stop)

    def dialog(self, can):
        sl.install_standin([[s[0]] + ([s[1] % can] if len(s) > 1 else []) for s in DIALOG])

    def drive(self, reads=1):
        env = dict(os.environ, EIDKD_PORT_FILE=sl.VARIANT_PORT_FILE)
        proc = subprocess.run([sys.executable, "-c", DRIVER, MODULE, READER, str(reads)],
                              env=env, capture_output=True, text=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return [int(line.split(" ", 1)[0]) for line in proc.stdout.splitlines()]

    def test_the_user_types_the_can_and_the_server_caches_it(self):
        self.dialog("123456")
        self.assertEqual(self.drive(), [CKR_OK])
        runs = sl.standin_runs()
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0]["argv"][2:], ["-r", READER, "-c", "0"])
        # After a reset the module asks again; the server answers from its cache.
        reset_card()
        self.assertEqual(self.drive(), [CKR_OK])
        self.assertEqual(len(sl.standin_runs()), 1)
        self.assertIn("CACHE command", sl.variant_trace())

    def test_a_wrong_can_is_asked_again_with_the_counter_raised(self):
        self.dialog("111111")
        self.assertEqual(self.drive(), [CKR_TOKEN_NOT_RECOGNIZED])
        counters = [run["argv"][run["argv"].index("-c") + 1] for run in sl.standin_runs()]
        self.assertEqual(counters, ["0", "1", "2"])
        # A CAN that failed is never cached: the trace shows no CACHE command.
        self.assertNotIn("CACHE command", sl.variant_trace())


if __name__ == "__main__":
    unittest.main()
