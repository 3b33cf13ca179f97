"""The CAN request that starts the dialog program: its command line, the
answer it delivers, and the ways it can fail. The dialog is a scripted
stand-in installed where the test build of the server looks for it."""

import os
import threading
import time
import unittest

import serverlib
from serverlib import (CMD, RESP, SERVER_HELLO, Server, install_standin, kill_standins,
                       standin_runs, variant_trace, wait_for)

ANSWER = [["connect"], ["uistarted"], ["set", "123456"]]


class DialogTest(unittest.TestCase):
    def setUp(self):
        serverlib.reset_variant_files()
        install_standin(ANSWER)
        self.server = Server(serverlib.VARIANT)

    def tearDown(self):
        try:
            rc, _ = self.server.stop()
            self.assertEqual(rc, 0)
        finally:
            self.server.kill()
            kill_standins()

    def test_pace_returns_what_the_dialog_sends(self):
        self.assertEqual(self.server.pace("Reader A", "6", "2"), "123456")
        [run] = standin_runs()
        self.assertEqual(run["argv"], ["-p", str(self.server.port), "-r", "Reader A", "-c", "2"])
        self.assertEqual(run["replies"], [SERVER_HELLO.decode(), (RESP + b"OK").decode(), (RESP + b"OK").decode()])
        trace = variant_trace()
        for line in ("-- Start RequestPaceCan() for reader : Reader A --",
                     "Start ExecuteUiProcess() for reader : Reader A",
                     "End ExecuteUiProcess() for reader : Reader A",
                     "  -- Command is UISTARTED", "  -- SET command for reader \"Reader A\"",
                     "-- End RequestPaceCan() for reader : Reader A --"):
            self.assertIn(line, trace)
        self.assertNotIn("123456", trace)

    def test_cans_do_not_linger_in_memory(self):
        install_standin([["connect"], ["uistarted"], ["set", "918273"]])
        self.assertEqual(self.server.pace("Reader M"), "918273")
        # No card in that reader: the entry is dropped at once.
        self.server.cache("Reader N", "564738")
        self.assertTrue(wait_for(lambda: 'CAN cache cleared for reader "Reader N"' in variant_trace()))
        # A SET while no request waits is acknowledged, and nobody takes its CAN.
        self.assertEqual(self.server.command("SET#Reader M#736251"), RESP + b"OK")
        time.sleep(0.3)  # the connection threads have ended
        self.assertEqual(serverlib.memory_holds(self.server.pid, [b"918273", b"564738", b"736251"]), set())

    def test_maximum_length_and_can_forms(self):
        # (maximum length field, CAN the dialog sends, CAN the PACE client gets)
        cases = [
            ("6", "123456", "123456"),
            ("0", "123456", "123456"),       # 0 or less means 6
            ("-4", "123456", "123456"),
            ("six", "123456", "123456"),     # not a number reads as 0
            ("3", "123456", "123"),          # cut to the maximum length
            ("100000", "123456", "123456"),  # a huge maximum is harmless
            ("6", "12345", "12345"),
            ("6", "1234567", ""),            # a SET of 7 characters stores an empty CAN
        ]
        for i, (max_len, sent, expected) in enumerate(cases):
            with self.subTest(max_len=max_len, sent=sent):
                install_standin([["connect"], ["uistarted"], ["set", sent]])
                reader = f"Reader {i}"  # no card there: an empty answer is not kept
                self.assertEqual(self.server.pace(reader, max_len), expected)
                self.assertEqual(len(standin_runs()), 1)

    def test_cancel_gives_exactly_the_response_header(self):
        install_standin([["connect"], ["uistarted"], ["set", ""]])
        self.assertEqual(self.server.command("PACE#No Card Reader#6#0"), RESP)
        # The empty CAN was cached; with no card in that reader its monitor
        # drops it at once, so the next request asks again.
        self.assertTrue(wait_for(lambda: 'CAN cache cleared for reader "No Card Reader"' in variant_trace()))
        self.assertEqual(self.server.pace("No Card Reader"), "")
        self.assertEqual(len(standin_runs()), 2)

    def test_dialog_that_never_connects(self):
        for name in ("exits at once", "is missing"):
            with self.subTest(name):
                install_standin([])
                if name == "is missing":
                    os.unlink(serverlib.STANDIN_BIN)
                t0 = time.monotonic()
                self.assertIsNone(self.server.pace("Reader B"))
                took = time.monotonic() - t0
                self.assertGreaterEqual(took, 4.5)
                self.assertLess(took, 8)
                self.assertIn("UI not connected after 5 seconds timeout", variant_trace())

    def test_dialog_that_disconnects_without_set(self):
        install_standin([["connect"], ["uistarted"], ["close"], ["sleep", 0.3]])
        t0 = time.monotonic()
        self.assertIsNone(self.server.pace("Reader C"))
        self.assertLess(time.monotonic() - t0, 3.5)
        self.assertIn("CAN not processed, client socket is not alive", variant_trace())

    def test_wait_ends_when_the_dialog_socket_number_is_reused(self):
        # The dialog's connection closes; new connections may then get its
        # descriptor number. The request must still notice the dialog is gone.
        flag = os.path.join(serverlib.VARIANT_ROOT, "prefix", "reused")
        if os.path.exists(flag):
            os.unlink(flag)
        install_standin([["connect"], ["uistarted"], ["close"], ["mark", "closed"], ["wait_file", flag]])
        result = {}

        def request():
            result["can"] = self.server.pace("Reader D", timeout=30)
            result["at"] = time.monotonic()

        t = threading.Thread(target=request)
        t.start()
        others = []
        try:
            self.assertTrue(wait_for(lambda: any("mark" in r for r in standin_runs()), 10))
            time.sleep(0.2)  # the server closes the dialog's socket
            others = [self.server.hello() for _ in range(4)]
            open(flag, "w").close()  # the dialog ends now
            ended = time.monotonic()
            t.join(15)
            self.assertFalse(t.is_alive(), "the request still waits on a reused descriptor")
            self.assertIsNone(result["can"])
            self.assertLess(result["at"] - ended, 3)
        finally:
            for s in others:
                s.close()
            t.join(30)
            os.unlink(flag)

    def test_second_request_waits_for_the_first_dialog(self):
        install_standin([["connect"], ["uistarted"], ["sleep", 1.5], ["set", "654321"]])
        results = {}

        def request(reader):
            results[reader] = self.server.pace(reader)

        first = threading.Thread(target=request, args=("Reader E",))
        second = threading.Thread(target=request, args=("Reader F",))
        first.start()
        self.assertTrue(wait_for(lambda: standin_runs(), 5))
        second.start()
        # A CACHE command meanwhile waits for the requests too.
        t0 = time.monotonic()
        self.assertEqual(self.server.command("CACHE#Reader G#1"), RESP + b"OK")
        self.assertGreater(time.monotonic() - t0, 0.8)
        first.join(20)
        second.join(20)
        self.assertEqual(results, {"Reader E": "654321", "Reader F": "654321"})
        runs = standin_runs()
        self.assertEqual([r["argv"][3] for r in runs], ["Reader E", "Reader F"])
        self.assertGreaterEqual(runs[1]["start"], runs[0]["end"])

    def test_reader_name_reaches_the_dialog_as_one_argument(self):
        names = [
            "  Reader with  blanks  ",
            "Reader \"double\" 'single' `back`",
            "R; rm -rf / && echo $(id) | cat > /tmp/x * ? ~ \\ \t end",
            "Lesegerät -c 9 -p 1",
        ]
        for name in names:
            with self.subTest(name=name):
                install_standin(ANSWER)
                self.assertEqual(self.server.pace(name), "123456")
                [run] = standin_runs()
                self.assertEqual(run["argv"], ["-p", str(self.server.port), "-r", name, "-c", "0"])

    def test_pace_client_that_leaves_early_does_not_block_the_next(self):
        install_standin([["connect"], ["uistarted"], ["sleep", 0.5], ["set", "111111"]])
        with self.server.hello() as s:
            s.sendall(CMD + b"PACE#Reader H#6#0")
        # The request runs to its end although nobody waits for the answer.
        self.assertTrue(wait_for(lambda: any("end" in r for r in standin_runs()), 10))
        install_standin(ANSWER)
        self.assertEqual(self.server.pace("Reader I"), "123456")


if __name__ == "__main__":
    unittest.main()
