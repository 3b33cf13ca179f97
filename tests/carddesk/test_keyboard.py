"""CardDesk driven by the keyboard alone: key strokes (xdotool) into the
windows of the real program, against virtual cards and the services test
server, with the outcome read from the card, the server and the settings
file."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import carddesklib as lib
import eidkd_testbed as tb
from services_control import ServicesServer

PREFIX = os.environ["CARDDESK_KEYS_PREFIX"]
PROGRAM = os.path.join(PREFIX, "bin", "CardDesk")
SYSTEM_SETTINGS = os.path.join(PREFIX, "etc", "carddesk.ini")
MAIN_TITLE = "eID-KD Middleware"


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True,
                   env={"DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin"})


class KeyboardSession:
    """One CardDesk process and the keys typed into its windows. Without a
    window manager a window gets the input focus only when given it."""

    def __init__(self, test, settings="", system_settings="", env=None):
        os.makedirs(os.path.dirname(SYSTEM_SETTINGS), exist_ok=True)
        with open(SYSTEM_SETTINGS, "w", encoding="utf-8") as f:
            f.write(system_settings)
        test.addCleanup(lambda: os.path.exists(SYSTEM_SETTINGS) and os.unlink(SYSTEM_SETTINGS))
        self.app = lib.CardDesk(PROGRAM, env=env)
        test.addCleanup(self.app.stop)
        self.app.write_settings(settings)
        self.desktop = lib.Desktop()
        test.addCleanup(self.desktop.close)
        self.test = test
        self.app.start()
        self.main = self.window(MAIN_TITLE)

    def window(self, title, timeout=20.0):
        """The mapped window of that title, focused (fails the test when it
        does not come)."""
        window = self.desktop.wait_window(self.app.process.pid, title, timeout)
        self.test.assertIsNotNone(window, f'no window "{title}"; open: {self.titles()}')
        time.sleep(0.4)  # a window just mapped may not take input yet
        xdotool("windowfocus", "--sync", window.id)
        return window

    def titles(self):
        return [title for title, _ in self.desktop.windows(self.app.process.pid)]

    def gone(self, title, timeout=20.0):
        return lib.wait_for(lambda: title not in self.titles(), timeout)

    def keys(self, *keys):
        xdotool("key", "--delay", "60", *keys)
        time.sleep(0.3)

    def type(self, text):
        xdotool("type", "--delay", "60", text)
        time.sleep(0.3)

    def close(self):
        self.desktop.send_delete(self.main)
        self.test.assertEqual(self.app.wait(), 0)


def settings_value(settings, group, key):
    m = re.search(rf"^\[{group}\]\n(?:[^\[].*\n)*?{key}=(.*)$", settings or "", re.M)
    return m.group(1) if m else None


def shot(name):
    """A screenshot of the display in the build tree when a step fails, so
    that the failure can be looked at; returns its path."""
    name = re.sub(r"[^A-Za-z0-9]+", "-", name)
    path = os.path.join(os.environ.get("EIDKD_BINARY_DIR", "/tmp"), f"keyboard-{name}.png")
    subprocess.run(["import", "-window", "root", path], check=False,
                   env={"DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin"})
    return path


class KeyboardTest(unittest.TestCase):
    def session(self, profile, **settings):
        card = tb.VirtualCard(profile)
        self.addCleanup(card.stop)
        s = KeyboardSession(self, f"PreferedReader={card.reader_name}\n", **settings)
        return card, s

    def expect_window(self, s, title, step):
        window = s.desktop.wait_window(s.app.process.pid, title, 20)
        if window is None:
            ended = s.app.process.poll()
            why = ""
            if ended is not None:
                why = f"; CardDesk ended with {ended}: {s.app.process.stderr.read()[-2000:]!r}"
            self.fail(f"{step}: no window \"{title}\" (open: {s.titles()}; {shot(step)}{why})")
        return s.window(title)

    def expect_gone(self, s, title, step):
        if not s.gone(title, 10):
            self.fail(f"{step}: \"{title}\" is still open ({shot(step)})")

    def test_pin_change(self):
        card, s = self.session("token-ilsa")
        # From the start: the first stop is "Card Information", which reads
        # the card and leaves the focus in the page's first field; then along
        # the fields of the page, past "Export Certificate" and "Details", to
        # "Change PIN1".
        s.keys("Tab", "Return")
        s.window(MAIN_TITLE)
        s.keys(*["Tab"] * 8, "Return")
        self.expect_window(s, "Change PIN1", "pin-dialog")
        s.type("1234")
        s.keys("Tab")
        s.type("987654")
        s.keys("Tab")
        s.type("987654")
        card.clear_log()
        s.keys("Return")
        self.expect_gone(s, "Change PIN1", "pin-ok")
        self.expect_window(s, "Information", "pin-done")
        s.keys("Return")
        self.expect_gone(s, "Information", "pin-done-ok")

        # One change of PIN1 from 1234 to 987654, accepted by the card. Its
        # log shows the data as "**", one per byte: a length and the digits,
        # for each of the two values.
        changes = [(c, r) for c, r in card.apdus() if c.startswith("00 24 00 01")]
        self.assertEqual(changes, [("00 24 00 01 0C" + " **" * 12, "90 00")])
        s.close()

    def test_pin_test(self):
        # Card > Test PIN2... by the menus' mnemonics (the digit tells the two
        # tests apart), the PIN typed, Return; then the box's Return. On the
        # last try the question comes first, and its Return answers No.
        directory = tempfile.mkdtemp(prefix="keyboard-pin-test-")
        self.addCleanup(shutil.rmtree, directory, True)
        with open(tb.profile_path("token-ilsa"), encoding="utf-8") as f:
            profile = json.load(f)
        profile["token"]["secrets"]["pin1"]["tries"] = 1
        last_try = os.path.join(directory, "pin1-last-try.json")
        with open(last_try, "w", encoding="utf-8") as f:
            json.dump(profile, f)

        card, s = self.session(last_try)
        s.keys("Tab", "Return")
        s.window(MAIN_TITLE)
        s.keys("alt+c")
        shot("card-menu")
        s.keys("2")
        self.expect_window(s, "Verify PIN2", "pin-test")
        s.type("123456")
        card.clear_log()
        s.keys("Return")
        self.expect_gone(s, "Verify PIN2", "pin-test-ok")
        self.expect_window(s, "Information", "pin-test-done")
        shot("pin-test-correct")
        s.keys("Return")
        self.expect_gone(s, "Information", "pin-test-done-ok")
        verifications = [c for c, r in card.apdus() if c.startswith("00 20 00 02 06")]
        self.assertEqual(verifications, ["00 20 00 02 06" + " **" * 6])

        s.keys("alt+c", "1")
        self.expect_window(s, "Warning", "pin-test-warning")
        shot("pin-test-warning")
        s.keys("Return")
        self.expect_gone(s, "Warning", "pin-test-warning-no")
        time.sleep(0.5)
        self.assertNotIn("Verify PIN1", s.titles())
        self.assertEqual([c for c, r in card.apdus() if c.startswith("00 20 00 01")], [])
        s.close()

    def test_export(self):
        # "Export Certificate" is the stop before "Details"; GTK's file
        # chooser opens with the focus in its name field, where a full path
        # may be typed. The extension picks the encoding.
        directory = tempfile.mkdtemp(prefix="keyboard-export-")
        self.addCleanup(shutil.rmtree, directory, True)
        for name, form in (("auth.cer", "DER"), ("auth.pem", "PEM")):
            with self.subTest(name):
                # The file chooser draws its icons from the system's data.
                card, s = self.session("token-ilsa", env={"XDG_DATA_DIRS": "/usr/share"})
                s.keys("Tab", "Return")
                s.window(MAIN_TITLE)
                s.keys(*["Tab"] * 6, "Return")
                title = "Please choose where to save the authentication certificate"
                self.expect_window(s, title, "export-" + name)
                path = os.path.join(directory, name)
                s.keys("ctrl+a")
                s.type(path)
                s.keys("Return")
                self.expect_gone(s, title, "export-done-" + name)
                self.assertTrue(lib.wait_for(lambda: os.path.exists(path), 10), shot("export-" + name))
                der = subprocess.run(
                    ["openssl", "x509", "-inform", form, "-in", path, "-outform", "DER"],
                    capture_output=True)
                self.assertEqual(der.returncode, 0, der.stderr)
                with open(os.path.join(tb.TESTBED, "pki", "cards", "ilsa-dravek", "auth.der"),
                          "rb") as f:
                    self.assertEqual(der.stdout, f.read())
                s.close()
                card.stop()

    def test_details(self):
        # "Details" follows "Export Certificate"; its dialog closes with
        # Escape, wherever in it the focus is.
        card, s = self.session("token-ilsa")
        s.keys("Tab", "Return")
        s.window(MAIN_TITLE)
        s.keys(*["Tab"] * 7, "Return")
        self.expect_window(s, "Certificate Details", "details")
        s.keys("Tab", "Tab")
        s.keys("Escape")
        self.expect_gone(s, "Certificate Details", "details-escape")
        s.close()
        card.stop()

    def network_dialog(self, stored):
        """Settings > Network through the menus' mnemonics; the session with
        `stored` as the user's proxy."""
        s = KeyboardSession(self, f"[Services]\nProxyInfo={stored}\n" if stored else "")
        s.keys("alt+s", "n")
        self.expect_window(s, "Network Settings", "network")
        return s

    def test_network_settings(self):
        # What is typed in the dialog (opened on the stored value), and the
        # value the settings file holds once the window is closed. The focus
        # starts on the ticked choice.
        cases = [
            ("a proxy typed, Return", None,
             [("keys", "Tab", "space", "Tab"), ("type", "127.0.0.1"), ("keys", "Tab"),
              ("type", "3128"), ("keys", "Return")], "127.0.0.1:3128"),
            ("no proxy chosen, Return", "proxy.example:8080",
             [("keys", "shift+Tab", "space", "Return")], None),
            ("the port changed, Escape", "proxy.example:8080",
             [("keys", "Tab", "Tab", "BackSpace"), ("type", "1"), ("keys", "Escape")],
             "proxy.example:8080"),
            ("a proxy typed, Cancel by Tab and space", None,
             [("keys", "Tab", "space", "Tab"), ("type", "127.0.0.1"), ("keys", "Tab"),
              ("type", "3128"), ("keys", "Tab", "space")], None),
        ]
        for name, stored, steps, expected in cases:
            with self.subTest(name):
                s = self.network_dialog(stored)
                try:
                    for kind, *args in steps:
                        s.keys(*args) if kind == "keys" else s.type(*args)
                    self.expect_gone(s, "Network Settings", "network-" + name.replace(" ", "-"))
                    s.close()
                    self.assertEqual(settings_value(s.app.settings(), "Services", "ProxyInfo"),
                                     expected)
                finally:
                    if s.app.process.poll() is None:
                        s.app.process.kill()
                        s.app.process.wait()

    def test_about(self):
        # Help > About by its mnemonics; Return presses OK, Escape closes too.
        for key in ("Return", "Escape"):
            with self.subTest(key):
                s = KeyboardSession(self)
                try:
                    s.keys("alt+h", "a")
                    self.expect_window(s, "About eID-KD Middleware", "about")
                    s.keys(key)
                    self.expect_gone(s, "About eID-KD Middleware", "about-" + key)
                    s.close()
                finally:
                    if s.app.process.poll() is None:
                        s.app.process.kill()
                        s.app.process.wait()

    def test_services_run_with_a_parameter(self):
        scenario = {
            "list_version": 2,
            "services": [
                {"sequence": 1, "names": {"EN": "Renew my certificates"},
                 "parameters": [{"name": "PHONE", "labels": {"EN": "Mobile phone number"},
                                 "value": "0601234567"}]},
                {"sequence": 2, "names": {"EN": "Update the card data"}},
            ],
        }
        server = ServicesServer(scenario)
        self.addCleanup(server.close)
        card, s = self.session("token-services",
                               system_settings=f"[Services]\nServerInfo={server.address}\n")
        # "Card Information" reads the card and leaves the focus in its
        # page's first field; back to the page's tab, and on to "Services"
        # (PIN1 is asked for).
        s.keys("Tab", "Return")
        s.window(MAIN_TITLE)
        s.keys("shift+Tab", "Right")
        self.expect_window(s, "Verify PIN1", "verify")
        s.type("1234")
        s.keys("Return")
        self.expect_gone(s, "Verify PIN1", "verify-ok")
        # The list is there once the server has been asked for it.
        asked = lib.wait_for(
            lambda: any(f.get("type") == "ASK_FOR_ACTION_LIST" for f in server.received()), 20)
        self.assertTrue(asked, shot("services-list"))
        time.sleep(1)
        # From the tab to the first service, tick it, on to Start.
        s.window(MAIN_TITLE)
        s.keys("Tab", "space", "Tab", "Tab", "Return")
        self.expect_window(s, "Renew my certificates Parameters", "parameters")
        s.type("0601234567")
        s.keys("Return")
        self.expect_window(s, "Information", "run-done")
        s.keys("Return")
        self.expect_gone(s, "Information", "run-done-ok")
        s.close()

        # The server got the service with the parameter as typed (it checks
        # the value) and the end of the run.
        self.assertEqual(server.wait(30), 0, server.record())
        types = [f.get("type") for f in server.received()]
        self.assertIn("EXECUTE_ACTION", types)
        self.assertEqual(types[-1], "END_OF_ACTIONS")


if __name__ == "__main__":
    unittest.main()
