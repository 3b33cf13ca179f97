"""The virtual card through the real pcscd, seen by an ordinary PC/SC client."""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import eidkd_testbed as tb
from smartcard.scard import (
    SCardConnect, SCardDisconnect, SCardEstablishContext, SCardGetStatusChange, SCardReconnect,
    SCardReleaseContext, SCardStatus, SCardTransmit, SCARD_LEAVE_CARD, SCARD_PCI_T0, SCARD_PCI_T1,
    SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_RESET_CARD, SCARD_S_SUCCESS, SCARD_SCOPE_USER,
    SCARD_SHARE_SHARED, SCARD_STATE_EMPTY, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE,
    SCARD_UNPOWER_CARD, SCARD_W_REMOVED_CARD, SCardListReaders)

SELECT_AIA = "00 A4 04 00 10 F3 71 5C 0A 2E 03 08 00 0E 00 00 01 00 00 00 01 00"
SELECT_MAIN = "00 A4 04 00 10 F3 71 5C 0A 2E 01 08 00 07 00 00 FE 00 00 01 00 00"
SELECT_ISD = "00 A4 04 00 07 A0 00 00 01 51 00 00 00"
GET_DF66 = "00 CA DF 66 00"


def h(text):
    return list(bytes.fromhex(text.replace(" ", "")))


def hx(data):
    return " ".join(f"{b:02X}" for b in data)


class Connection:
    """A plain PC/SC connection to one reader."""

    def __init__(self, reader):
        hr, self.ctx = SCardEstablishContext(SCARD_SCOPE_USER)
        assert hr == SCARD_S_SUCCESS, hr
        hr, self.card, self.protocol = SCardConnect(self.ctx, reader, SCARD_SHARE_SHARED,
                                                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
        if hr != SCARD_S_SUCCESS:
            SCardReleaseContext(self.ctx)
            raise AssertionError(f"SCardConnect: 0x{hr & 0xFFFFFFFF:08X}")

    def transmit(self, apdu):
        pci = SCARD_PCI_T0 if self.protocol == SCARD_PROTOCOL_T0 else SCARD_PCI_T1
        hr, response = SCardTransmit(self.card, pci, h(apdu))
        assert hr == SCARD_S_SUCCESS, f"SCardTransmit: 0x{hr & 0xFFFFFFFF:08X}"
        return hx(response)

    def atr(self):
        hr, _, _, _, atr = SCardStatus(self.card)
        assert hr == SCARD_S_SUCCESS
        return hx(atr)

    def reconnect(self, disposition):
        hr, self.protocol = SCardReconnect(self.card, SCARD_SHARE_SHARED,
                                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, disposition)
        assert hr == SCARD_S_SUCCESS, f"SCardReconnect: 0x{hr & 0xFFFFFFFF:08X}"

    def close(self):
        SCardDisconnect(self.card, SCARD_LEAVE_CARD)
        SCardReleaseContext(self.ctx)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def profile_atr(name):
    with open(tb.profile_path(name)) as f:
        return " ".join(json.load(f)["atr"].split()).upper()


class AtrAndProtocol(unittest.TestCase):
    def test_atr_of_each_profile(self):
        cases = [  # profile, protocol pcscd negotiates
            ("contact", SCARD_PROTOCOL_T1),
            ("contact-t0", SCARD_PROTOCOL_T0),
            ("orvel-x", SCARD_PROTOCOL_T1),
            ("contactless", SCARD_PROTOCOL_T1),
        ]
        for profile, protocol in cases:
            with self.subTest(profile=profile), tb.VirtualCard(profile, 0) as card:
                state, atr = tb.reader_state(card.reader_name)
                self.assertTrue(state & SCARD_STATE_PRESENT)
                self.assertEqual(hx(atr), profile_atr(profile))
                with Connection(card.reader_name) as c:
                    self.assertEqual(c.atr(), profile_atr(profile))
                    self.assertEqual(c.protocol, protocol)


class Applets(unittest.TestCase):
    def test_applet_answers(self):
        cases = [  # profile, select AIA answer, DF66 after it, DF66 after select ISD
            ("contact", "90 00", "DF 66 03 01 02 0F 90 00", "08 40 22 FF 08 01 00 00 00 00 90 00"),
            ("contact-t0", "61 10", "DF 66 03 01 02 0F 90 00", "09 11 21 FF 08 02 00 00 00 00 90 00"),
            ("aia-61", "61 10", "DF 66 03 01 02 07 90 00", "09 11 21 FF 08 02 00 00 00 00 90 00"),
            ("no-aia", "6A 82", "6A 88", "08 40 22 FF 08 01 00 00 00 00 6A 88"),
        ]
        for profile, aia, aia_df66, isd_df66 in cases:
            with self.subTest(profile=profile), tb.VirtualCard(profile, 0) as card, \
                    Connection(card.reader_name) as c:
                self.assertEqual(c.transmit(SELECT_AIA), aia)
                self.assertEqual(c.transmit(GET_DF66), aia_df66)
                self.assertEqual(c.transmit(SELECT_MAIN), "90 00")
                self.assertEqual(c.transmit(SELECT_ISD), "90 00")
                self.assertEqual(c.transmit(GET_DF66), isd_df66)
                # The main applet is selected again, and the card remembers it.
                self.assertEqual(c.transmit(SELECT_MAIN), "90 00")
                self.assertEqual(card.control("state")["selected"], "main")
                sent = [a for a, _ in card.apdus()]
                self.assertEqual(sent, [SELECT_AIA, GET_DF66, SELECT_MAIN, SELECT_ISD, GET_DF66,
                                        SELECT_MAIN])

    def test_unknown_apdus_get_a_status_word(self):
        with tb.VirtualCard("contact", 0) as card, Connection(card.reader_name) as c:
            cases = [
                ("00 12 34 56", "6D 00"),          # unknown instruction
                ("55 01 02 03", "6E 00"),          # unknown class
                ("00 A4 04 00 02 01 02 00", "6A 82"),  # unknown applet
                ("00 A4 04 00 10 F3 71", "67 00"),     # Lc beyond the data
                ("00 C0 00 00 10", "69 85"),       # GET RESPONSE with nothing pending
            ]
            for apdu, sw in cases:
                with self.subTest(apdu=apdu):
                    self.assertEqual(c.transmit(apdu), sw)
            self.assertEqual([a for a, _ in card.apdus()], [a for a, _ in cases])


class ApduTable(unittest.TestCase):
    def test_table_and_61xx_chaining(self):
        with tb.VirtualCard("services", 0) as card, Connection(card.reader_name) as c:
            self.assertEqual(c.transmit("80 CA 9F 7F 00"), "61 0D")
            # The data comes with GET RESPONSE, in pieces when Le is smaller.
            self.assertEqual(c.transmit("00 C0 00 00 05"), "9F 7F 2A 40 90 61 08")
            self.assertEqual(c.transmit("00 C0 00 00 08"), "82 31 47 91 81 02 00 00 90 00")
            self.assertEqual(c.transmit("80 50 00 00 08 01 02 03 04 05 06 07 08"),
                             "00 00 11 22 33 44 55 66 77 88 01 02 90 00")
            # A command the table lacks gets the profile's default answer.
            self.assertEqual(c.transmit("80 50 00 00 08 01 02 03 04 05 06 07 09"), "6D 00")

    def test_an_answer_without_a_status_word(self):
        with open(tb.profile_path("services")) as f:
            profile = json.load(f)
        profile["apdu_table"].append(
            {"command": "80 CA 9F 7B 00", "response": "90", "no_status_word": True})
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "short.json")
            with open(path, "w") as f:
                json.dump(profile, f)
            with tb.VirtualCard(path, 0) as card, Connection(card.reader_name) as c:
                self.assertEqual(c.transmit("80 CA 9F 7B 00"), "90")
                self.assertEqual(c.transmit("80 50 00 00 08 01 02 03 04 05 06 07 08"),
                                 "00 00 11 22 33 44 55 66 77 88 01 02 90 00")


class Resets(unittest.TestCase):
    def test_warm_and_cold_reset(self):
        with open(tb.profile_path("services")) as f:
            warm_atr = " ".join(json.load(f)["warm_atr"].split()).upper()
        with tb.VirtualCard("services", 0) as card, Connection(card.reader_name) as c:
            self.assertEqual(c.transmit(SELECT_MAIN), "90 00")
            card.clear_log()
            c.reconnect(SCARD_RESET_CARD)
            self.assertIn("reset", card.events())
            self.assertEqual(c.atr(), warm_atr)
            self.assertIsNone(card.control("state")["selected"], "a reset deselects the applet")
            card.clear_log()
            c.reconnect(SCARD_UNPOWER_CARD)
            events = card.events()
            self.assertIn("power_off", events)
            self.assertIn("power_on", events)
            self.assertEqual(c.atr(), profile_atr("services"))


class VerifiedState(unittest.TestCase):
    def test_state_names_the_secrets_verified(self):
        # What the control channel reports after each step: who is logged in.
        pin1 = "00 20 00 01 04 " + hx(b"1234")
        steps = [
            (SELECT_MAIN, "90 00", []),
            (pin1, "90 00", ["pin1"]),
            ("00 20 00 02 06 " + hx(b"123456"), "90 00", ["pin1", "pin2"]),
            ("00 20 FF 02", "90 00", ["pin1"]),           # LOGOUT of PIN2
            ("00 20 00 01 04 " + hx(b"9999"), "63 C2", []),  # a wrong PIN1 forgets it
            (pin1, "90 00", ["pin1"]),
        ]
        with tb.VirtualCard("token-ilsa", 0) as card, Connection(card.reader_name) as c:
            self.assertEqual(card.control("state")["verified"], [])
            for apdu, sw, verified in steps:
                with self.subTest(apdu=apdu):
                    self.assertEqual(c.transmit(apdu), sw)
                    self.assertEqual(card.control("state")["verified"], verified)
            c.reconnect(SCARD_RESET_CARD)
            self.assertEqual(card.control("state")["verified"], [], "a reset forgets them")
        with tb.VirtualCard("contact", 0) as card:
            self.assertEqual(card.control("state")["verified"], [], "no token applet")


class Presence(unittest.TestCase):
    def test_removal_and_reinsertion_seen_by_status_change(self):
        with tb.VirtualCard("contact", 0) as card:
            hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
            try:
                hr, states = SCardGetStatusChange(ctx, 0, [(card.reader_name, SCARD_STATE_UNAWARE)])
                self.assertEqual(hr, SCARD_S_SUCCESS)
                current = states[0][1]
                self.assertTrue(current & SCARD_STATE_PRESENT)
                card.remove(wait=False)
                # A blocking wait for the change, as a reader monitor does it.
                hr, states = SCardGetStatusChange(ctx, 5000, [(card.reader_name, current)])
                self.assertEqual(hr, SCARD_S_SUCCESS)
                current = states[0][1]
                self.assertTrue(current & SCARD_STATE_EMPTY)
                card.insert(wait=False)
                hr, states = SCardGetStatusChange(ctx, 5000, [(card.reader_name, current)])
                self.assertEqual(hr, SCARD_S_SUCCESS)
                self.assertTrue(states[0][1] & SCARD_STATE_PRESENT)
                self.assertEqual(hx(states[0][2]), profile_atr("contact"))
            finally:
                SCardReleaseContext(ctx)

    def test_mute_card_is_not_usable(self):
        with tb.VirtualCard("mute", 0, wait=False) as card:
            import time
            time.sleep(1.5)
            state, atr = tb.reader_state(card.reader_name)
            self.assertFalse(state & SCARD_STATE_PRESENT and atr, f"state 0x{state:X}")
            self.assertIn("atr_refused", card.events())

    def test_profile_swap(self):
        with tb.VirtualCard("contact", 0) as card:
            card.remove()
            card.set_profile("orvel-x")
            card.insert()
            self.assertEqual(hx(tb.reader_state(card.reader_name)[1]), profile_atr("orvel-x"))


class RemovalDuringTransmission(unittest.TestCase):
    def test_remove_after_pulls_the_card_at_the_chosen_apdu(self):
        with tb.VirtualCard("contact", 0) as card, Connection(card.reader_name) as c:
            for bad in ("-1", "x", ""):
                with self.subTest(argument=bad), self.assertRaises(tb.CardError):
                    card.control("remove_after " + bad)
            # Cancelled: the next APDU is answered.
            card.remove_after(1)
            card.control("remove_after off")
            self.assertEqual(c.transmit(SELECT_MAIN), "90 00")
            card.clear_log()
            card.remove_after(2)
            # A reset is a power request, not an APDU: it leaves the count as it is.
            c.reconnect(SCARD_RESET_CARD)
            self.assertEqual(c.transmit(SELECT_MAIN), "90 00")
            pci = SCARD_PCI_T0 if c.protocol == SCARD_PROTOCOL_T0 else SCARD_PCI_T1
            hr, response = SCardTransmit(c.card, pci, h(SELECT_ISD))
            # vpcd turns the lost link into an empty answer; a reader could also fail the call.
            self.assertTrue(hr != SCARD_S_SUCCESS or not response,
                            f"0x{hr & 0xFFFFFFFF:08X} {hx(response)}")
            tb.wait_card(card.reader_name, present=False)
            hr, _ = SCardTransmit(c.card, pci, h(SELECT_ISD))
            self.assertEqual(hr, SCARD_W_REMOVED_CARD, f"0x{hr & 0xFFFFFFFF:08X}")
            entries = [(e["apdu"], e["response"]) if "apdu" in e else e["event"]
                       for e in card.log() if e.get("event") not in ("atr", "power_on", "reset")]
            self.assertEqual(entries, [(SELECT_MAIN, "90 00"), (SELECT_ISD, None), "removed"])
            self.assertFalse(card.control("state")["inserted"])
            # Put back, the card answers again: the removal happens once.
            card.insert()
            with Connection(card.reader_name) as again:
                self.assertEqual(again.transmit(SELECT_MAIN), "90 00")
                self.assertEqual(again.transmit(SELECT_ISD), "90 00")


class PinPadHeldForGo(unittest.TestCase):
    def test_a_held_step_answers_at_go_or_gives_up_when_the_card_is_pulled(self):
        with open(tb.profile_path("token-pinpad")) as f:
            profile = json.load(f)
        profile["token"]["pinpad"] = [{"keys": ["1234"], "delay": "go"},
                                      {"keys": ["1234"], "delay": "go"}]
        pad_verify_pin1 = "80 30 01 01"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "held.json")
            with open(path, "w") as f:
                json.dump(profile, f)
            with tb.VirtualCard(path, 0) as card:
                answers = []
                with Connection(card.reader_name) as c:
                    self.assertEqual(c.transmit(SELECT_MAIN), "90 00")
                    pad = threading.Thread(target=lambda: answers.append(c.transmit(pad_verify_pin1)))
                    pad.start()
                    pad.join(0.5)
                    self.assertTrue(pad.is_alive(), "the pad answered before the go")
                    card.control("go")
                    pad.join(10)
                    self.assertEqual(answers, ["90 00"])
                    self.assertEqual(card.control("state")["verified"], ["pin1"])

                    # The second step: nobody says go, the card is pulled.
                    c.reconnect(SCARD_RESET_CARD)
                    self.assertEqual(c.transmit(SELECT_MAIN), "90 00")
                    pci = SCARD_PCI_T0 if c.protocol == SCARD_PROTOCOL_T0 else SCARD_PCI_T1
                    pad = threading.Thread(
                        target=lambda: answers.append(SCardTransmit(c.card, pci, h(pad_verify_pin1))))
                    pad.start()
                    pad.join(0.5)
                    self.assertTrue(pad.is_alive(), "the pad answered without a go")
                    started = time.monotonic()
                    card.remove(wait=False)
                    pad.join(10)
                    self.assertFalse(pad.is_alive())
                    self.assertLess(time.monotonic() - started, 5, "the held step outlived the card")
                    self.assertEqual(card.control("state")["verified"], [])


class LongReaderName(unittest.TestCase):
    def test_long_reader_name(self):
        hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
        hr, readers = SCardListReaders(ctx, [])
        SCardReleaseContext(ctx)
        longs = [r for r in readers if r.startswith(tb.LONG_NAME)]
        self.assertEqual(longs, [tb.LONG_NAME + " 00 00", tb.LONG_NAME + " 00 01"])
        self.assertGreater(len(longs[0].encode()), 64)
        with tb.VirtualCard("contact-t0", 2) as card, Connection(card.reader_name) as c:
            self.assertEqual(c.transmit(SELECT_ISD), "90 00")


class BadProfiles(unittest.TestCase):
    def test_bad_profile_stops_with_a_message(self):
        cases = [
            ("{not json", "not valid JSON"),
            ('{"applets": {}}', "atr: missing"),
            ('{"atr": "3B ZZ"}', "atr: not hexadecimal"),
            ('{"atr": "3B 02 14 50", "apdu_table": [{"command": "00"}]}', "apdu_table[0]"),
            ('{"atr": "3B 02 14 50", "colour": 1}', "unknown keys: colour"),
            ('{"atr": "3B 02 14 50", "apdu_table": [{"command": "00", "response": "90"}]}',
             "apdu_table[0].response: a response needs at least a status word"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for text, message in cases:
                with self.subTest(message=message):
                    path = os.path.join(d, "bad.json")
                    with open(path, "w") as f:
                        f.write(text)
                    r = subprocess.run([tb.PYTHON, tb.VCARD, "--profile", path, "--port", "1",
                                        "--control", os.path.join(d, "ctl")],
                                       capture_output=True, text=True, timeout=20)
                    self.assertEqual(r.returncode, 2)
                    self.assertIn(path, r.stderr)
                    self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
