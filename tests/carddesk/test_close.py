"""The main window asked to close, as a window manager asks (WM_DELETE_WINDOW),
at each step of each flow of the real program: the close never destroys the
window under a flow that still runs. Each row: the process ends with status
0 once the flow is over, or keeps running when the close came while a modal
dialog was shown (the toolkit drops it then); no sanitizer report; nobody
logged in on the card; the log's last records."""

import json
import os
import re
import shutil
import socket
import tempfile
import threading
import time
import unittest

import carddesklib as lib
import eidkd_testbed as tb
import test_keyboard as kb
from services_control import ServicesServer

MAIN = kb.MAIN_TITLE
WAIT = "Please wait..."
PUT_OFF = "Close requested while an operation runs: the window closes when it ends"
EXITED = "eID-KD Middleware exited"
# What the sanitizers and the C library write when memory goes wrong.
MEMORY_REPORTS = ("Sanitizer", "runtime error:", "free(): ", "malloc(): ", "double free")


class SilentServer:
    """Accepts connections on 127.0.0.1 and never answers; counts those the
    client has closed."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted = 0
        self.closed = 0
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.accepted += 1
            threading.Thread(target=self._hold, args=(conn,), daemon=True).start()

    def _hold(self, conn):
        conn.settimeout(0.2)
        with conn:
            while self.running:
                try:
                    if not conn.recv(4096):  # the ClientHello is read, never answered
                        break
                except socket.timeout:
                    continue
                except OSError:
                    break
            else:
                return
        with self.lock:
            self.closed += 1

    def all_closed(self):
        with self.lock:
            return self.accepted > 0 and self.closed == self.accepted

    def close(self):
        self.running = False
        self.listener.close()


def records(log):
    """The log's records, time stamps taken off."""
    return [re.sub("^" + lib.LOG_RECORD, "", line) for line in (log or "").splitlines()]


class Row:
    """One row's session: the card, CardDesk, what the row expects."""

    def __init__(self, test, profile, system_settings="", ends=True, records=()):
        self.test = test
        self.card = tb.VirtualCard(profile)
        # Stopped at the end of the row, whichever way it ends: the next
        # row's card goes into the same reader.
        test.rows.append(self)
        self.s = kb.KeyboardSession(test, f"PreferedReader={self.card.reader_name}\n",
                                    system_settings=system_settings)
        # How the row ends: the process by itself (the close put off until
        # the flow's end) or still running (the close dropped).
        self.ends = ends
        # Records that must come, in this order, before the exit.
        self.records = list(records)

    def read_card(self):
        self.s.keys("Tab", "Return")
        self.s.window(MAIN)

    def open_services(self):
        """The Services page from the card's page; PIN1 typed, not sent."""
        self.s.keys("shift+Tab", "Right")
        self.window("Verify PIN1", "verify", focus=True)
        self.s.type("1234")

    def window(self, title, step, focus=False):
        window = self.s.desktop.wait_window(self.s.app.process.pid, title, 20)
        if window is None:
            self.test.fail(f"{step}: no window \"{title}\" (open: {self.s.titles()}; "
                           f"{kb.shot('close-' + step)}{self.ended()})")
        return self.s.window(title) if focus else window

    def ended(self):
        status = self.s.app.process.poll()
        if status is None:
            return ""
        return f"; CardDesk ended with {status}: {self.s.app.process.stderr.read()[-2000:]!r}"

    def close_main(self):
        self.s.desktop.send_delete(self.s.main)

    def dismiss(self, title, step):
        """Closes a box or a dialog as the window manager would."""
        self.s.desktop.send_delete(self.window(title, step))

    def stop(self):
        session = getattr(self, "s", None)
        if session is not None and session.app.process.poll() is None:
            session.app.process.kill()
            session.app.process.wait()
        self.card.stop()


class CloseTable(unittest.TestCase):
    def row_card_read(self):
        # The close comes while the card's content is read; the read is on
        # the main thread, so the close waits for its end.
        row = Row(self, "token-ilsa", records=["Reading the content of a smart card"])
        row.s.keys("Tab")
        row.card.clear_log()
        kb.xdotool("key", "Return")
        self.assertTrue(lib.wait_for(row.card.apdus, 10, 0.005), "the card is not read")
        sent = time.time()
        row.close_main()
        row.s.app.wait(20)
        later = [e for e in row.card.log() if "apdu" in e and e["time"] > sent]
        self.assertTrue(later, "the read was over before the close came")
        return row

    def row_quiet_wait(self):
        # The close comes as soon as the server has accepted the connection
        # after OK in the PIN1 dialog: the connection waits on a server that
        # stays silent, the window shows no wait dialog yet. Cancel in the
        # wait dialog ends the flow, its box is closed, and then the window.
        server = SilentServer()
        self.addCleanup(server.close)
        row = Row(self, "token-ilsa", f"[Services]\nServerInfo={server.address}\n",
                  records=[PUT_OFF, "Request canceled by user after"])
        row.server = server
        row.read_card()
        row.open_services()
        kb.xdotool("key", "Return")
        self.assertTrue(lib.wait_for(lambda: server.accepted, 10, 0.005), "no connection")
        row.close_main()
        self.assertNotIn(WAIT, row.s.titles(), "the close came too late")
        wait = row.window(WAIT, "quiet-wait")
        time.sleep(0.5)
        self.assertIsNone(row.s.app.process.poll(), "CardDesk ended before the flow did" + row.ended())
        row.s.desktop.send_delete(wait)
        row.dismiss("Error", "quiet-wait-error")
        return row

    def row_wait_dialog(self):
        # The close comes while the wait dialog shows: dropped, as under any
        # modal dialog; the flow ends with Cancel and its box.
        server = SilentServer()
        self.addCleanup(server.close)
        row = Row(self, "token-ilsa", f"[Services]\nServerInfo={server.address}\n", ends=False)
        row.server = server
        row.read_card()
        row.open_services()
        kb.xdotool("key", "Return")
        wait = row.window(WAIT, "wait-dialog")
        row.close_main()
        time.sleep(0.5)
        row.s.desktop.send_delete(wait)
        row.dismiss("Error", "wait-dialog-error")
        return row

    def row_pin_pad(self):
        # Card > Test PIN1 on a PIN pad that answers after three seconds; the
        # close comes while the PIN pad dialog waits.
        with open(tb.profile_path("token-pinpad"), encoding="utf-8") as f:
            profile = json.load(f)
        profile["token"]["pinpad"] = [{"keys": ["1234"], "delay": 3}]
        directory = tempfile.mkdtemp(prefix="close-pinpad-")
        self.addCleanup(shutil.rmtree, directory, True)
        path = os.path.join(directory, "slow-pad.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(profile, f)
        row = Row(self, path, ends=False, records=["The PIN1 is correct."])
        row.read_card()
        row.s.keys("alt+c", "1")
        row.window("Verify PIN1", "pin-pad")
        row.close_main()
        row.dismiss("Information", "pin-pad-done")
        return row

    def row_services_run(self):
        # A service the server takes three seconds to finish; the close
        # comes while the run's progress dialog shows.
        scenario = {"services": [{"sequence": 1, "names": {"EN": "Update the card data"},
                                  "script": [{"wait": 3}, {"send": "ACTION_FINISHED"}]}]}
        server = ServicesServer(scenario)
        self.addCleanup(server.close)
        row = Row(self, "token-services", f"[Services]\nServerInfo={server.address}\n",
                  ends=False, records=["The selected services were executed successfully"])
        row.read_card()
        row.open_services()
        row.s.keys("Return")
        asked = lib.wait_for(
            lambda: any(f.get("type") == "ASK_FOR_ACTION_LIST" for f in server.received()), 20)
        self.assertTrue(asked, kb.shot("close-services-list"))
        time.sleep(1)
        row.s.window(MAIN)
        row.s.keys("Tab", "space", "Tab", "Return")
        row.window(WAIT, "services-run")
        row.close_main()
        row.dismiss("Information", "services-run-done")
        self.assertEqual(server.wait(30), 0, server.record())
        return row

    def test_close_at_each_step(self):
        rows = [
            ("during the card read", self.row_card_read),
            ("in the quiet half second of the services connection", self.row_quiet_wait),
            ("while the wait dialog shows", self.row_wait_dialog),
            ("during a PIN pad wait", self.row_pin_pad),
            ("during a services run", self.row_services_run),
        ]
        for name, make in rows:
            with self.subTest(name):
                self.rows = []
                try:
                    self.check(make())
                finally:
                    for row in self.rows:
                        row.stop()

    def check(self, row):
        app = row.s.app
        still = lambda: f"CardDesk still runs: {row.s.titles()}; {records(app.log())[-8:]}"
        if row.ends:
            status = app.wait(20)
            self.assertEqual(status, 0, row.ended() or still())
        else:
            time.sleep(1)
            self.assertIsNone(app.process.poll(), "CardDesk ended" + row.ended())
            # The flow is over: nobody stays logged in meanwhile.
            self.assertEqual(row.card.control("state")["verified"], [])
            row.s.desktop.send_delete(row.s.main)
            self.assertEqual(app.wait(20), 0, row.ended() or still())
        errors = app.process.stderr.read().decode("utf-8", "replace")
        for report in MEMORY_REPORTS:
            self.assertNotIn(report, errors)
        self.assertEqual(row.card.control("state")["verified"], [], "somebody is logged in")
        if hasattr(row, "server") and isinstance(row.server, SilentServer):
            self.assertTrue(lib.wait_for(row.server.all_closed, 5),
                            "the connection to the server was left open")

        logged = records(app.log())
        self.assertEqual(logged[-2:], [EXITED, lib.BANNER])
        # The records of the flow come in order before the exit; a close put
        # off is logged only when the flow was running.
        position = 0
        for expected in row.records:
            found = [i for i in range(position, len(logged)) if logged[i].startswith(expected)]
            self.assertTrue(found, f"no \"{expected}\" after record {position}: {logged[-12:]}")
            position = found[0] + 1
        self.assertEqual(PUT_OFF in logged, PUT_OFF in row.records, logged[-12:])


if __name__ == "__main__":
    unittest.main()
