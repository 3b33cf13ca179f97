#!/usr/bin/python3
"""A virtual eID card for the vpcd reader driver of pcscd.

One process plays one card in one vpcd reader.  It connects to the port of
the reader (vpcd listens, the card connects), answers the reader's power
requests with the profile's ATR and answers APDUs from the card profile
(JSON, see PROFILE.md beside this file).

A control channel (a Unix stream socket) lets a test remove and re-insert the
card, swap its profile and read what the card received; see PROFILE.md.
"""

import argparse
import importlib.util
import json
import os
import select
import socket
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# token.py beside this file shares its name with a standard library module:
# keep this directory off the import path and load the applet by file name.
sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != HERE]


def _load_token_module():
    entry = importlib.util.spec_from_file_location("eidkd_token_applet",
                                                  os.path.join(HERE, "token.py"))
    module = importlib.util.module_from_spec(entry)
    entry.loader.exec_module(module)
    return module


tokenapplet = _load_token_module()

# vpcd control bytes (a one-byte message from the reader).
VPCD_POWER_OFF = 0
VPCD_POWER_ON = 1
VPCD_RESET = 2
VPCD_GET_ATR = 4

SW_OK = b"\x90\x00"
SW_INS_NOT_SUPPORTED = b"\x6d\x00"
SW_CLA_NOT_SUPPORTED = b"\x6e\x00"
SW_FILE_NOT_FOUND = b"\x6a\x82"
SW_WRONG_LENGTH = b"\x67\x00"
SW_CONDITIONS = b"\x69\x85"


class ProfileError(Exception):
    pass


def hexbytes(text, where):
    """Parse hexadecimal text, blanks allowed, into bytes."""
    if not isinstance(text, str):
        raise ProfileError(f"{where}: expected a hexadecimal string")
    clean = "".join(text.split())
    try:
        return bytes.fromhex(clean)
    except ValueError as exc:
        raise ProfileError(f"{where}: not hexadecimal ({exc})") from None


def tohex(data):
    return " ".join(f"{b:02X}" for b in data)


class Applet:
    """An applet that can be selected by name; answers GET DATA DF66."""

    def __init__(self, name, entry, where):
        self.name = name
        self.aid = hexbytes(entry.get("aid", ""), f"{where}.aid")
        self.select_response = hexbytes(entry.get("select", "90 00"), f"{where}.select")
        if len(self.select_response) < 2:
            raise ProfileError(f"{where}.select: a response needs at least a status word")
        self.df66 = None
        if "df66" in entry:
            self.df66 = hexbytes(entry["df66"], f"{where}.df66")
            if len(self.df66) < 2:
                raise ProfileError(f"{where}.df66: a response needs at least a status word")


class Profile:
    """A parsed card profile."""

    KNOWN_KEYS = {"name", "description", "atr", "warm_atr", "mute", "applets",
                  "apdu_table", "default_response", "token", "contactless"}

    def __init__(self, data, path="<profile>"):
        if not isinstance(data, dict):
            raise ProfileError("the profile must be a JSON object")
        unknown = set(data) - self.KNOWN_KEYS
        if unknown:
            raise ProfileError(f"unknown keys: {', '.join(sorted(unknown))}")
        self.path = path
        self.name = data.get("name", os.path.basename(path))
        if "atr" not in data:
            raise ProfileError("atr: missing")
        self.atr = hexbytes(data["atr"], "atr")
        if not 2 <= len(self.atr) <= 33:
            raise ProfileError("atr: an ATR has 2 to 33 bytes")
        self.warm_atr = hexbytes(data["warm_atr"], "warm_atr") if "warm_atr" in data else self.atr
        self.mute = bool(data.get("mute", False))
        self.applets = []
        applets = data.get("applets", {})
        if not isinstance(applets, dict):
            raise ProfileError("applets: expected an object")
        for name, entry in applets.items():
            if not isinstance(entry, dict):
                raise ProfileError(f"applets.{name}: expected an object")
            self.applets.append(Applet(name, entry, f"applets.{name}"))
        self.table = []
        table = data.get("apdu_table", [])
        if not isinstance(table, list):
            raise ProfileError("apdu_table: expected a list")
        for i, entry in enumerate(table):
            where = f"apdu_table[{i}]"
            if not isinstance(entry, dict) or "command" not in entry or "response" not in entry:
                raise ProfileError(f"{where}: needs command and response")
            command = hexbytes(entry["command"], f"{where}.command")
            response = hexbytes(entry["response"], f"{where}.response")
            # An answer without a status word only when the entry says so: a
            # card that breaks off its answer.
            if len(response) < 2 and not entry.get("no_status_word", False):
                raise ProfileError(f"{where}.response: a response needs at least a status word")
            self.table.append((command, response, bool(entry.get("get_response", False))))
        self.default_response = None
        if "default_response" in data:
            self.default_response = hexbytes(data["default_response"], "default_response")
        self.token = data.get("token")
        self.contactless = data.get("contactless")
        self.token_spec = None
        if self.token is not None or self.contactless is not None:
            try:
                self.token_spec = tokenapplet.TokenSpec(self.token, self.contactless)
            except tokenapplet.TokenError as exc:
                raise ProfileError(str(exc)) from None

    @classmethod
    def load(cls, path):
        try:
            with open(path, "r", encoding="utf-8") as f:
                data = json.load(f)
        except OSError as exc:
            raise ProfileError(f"cannot read: {exc.strerror}") from None
        except json.JSONDecodeError as exc:
            raise ProfileError(f"not valid JSON: {exc}") from None
        return cls(data, path)


class Card:
    """The card's state and its APDU processing."""

    def __init__(self, profile):
        self.lock = threading.Lock()
        self.profile = profile
        self.log = []
        self.warm = False
        self.powering = False
        self.token = None
        self.token_profile = None
        self.secret_command = False
        # Whether the card is in the reader; the reader side sets it.
        self.present = lambda: True
        self.reset_state()

    def reset_state(self):
        self.selected = None
        self.pending = b""
        self.pending_sw = SW_OK
        # The token applet lives as long as its profile: a new profile brings
        # new secrets, a reset only forgets what was verified.
        if self.token_profile is not self.profile:
            self.token_profile = self.profile
            entry = self.profile.token_spec
            self.token = tokenapplet.TokenApplet(entry) if entry is not None else None
            if self.token is not None:
                self.token.present = lambda: self.present()
        elif self.token is not None:
            self.token.reset()

    def record(self, **entry):
        entry["time"] = time.time()
        self.log.append(entry)

    def atr(self, warm):
        return self.profile.warm_atr if warm else self.profile.atr

    def process(self, apdu):
        with self.lock:
            self.secret_command = False
            response = self._process(apdu)
            # PINs, the PUK and the CAN that the token applet received stay out of the log.
            shown = tokenapplet.redacted_hex(apdu) if self.secret_command else tohex(apdu)
            self.record(apdu=shown, response=tohex(response))
            return response

    def _process(self, apdu):
        if len(apdu) < 4:
            return SW_WRONG_LENGTH
        cla, ins, p1, p2 = apdu[0], apdu[1], apdu[2], apdu[3]
        # The table of the services' APDU lists comes first: it may answer anything.
        for command, response, chained in self.profile.table:
            if command == apdu:
                if chained and len(response) > 2:
                    data, sw = response[:-2], response[-2:]
                    self.pending = data
                    self.pending_sw = sw
                    return bytes([0x61, len(data) if len(data) < 256 else 0])
                self.pending = b""
                return response
        if cla == 0x00 and ins == 0xC0:
            return self._get_response(apdu)
        self.pending = b""
        if cla == 0x00 and ins == 0xA4 and p1 == 0x04:
            return self._select(apdu)
        if self.token is not None:
            response = self.token.process(apdu, self.selected.aid if self.selected else None)
            if response is not None:
                self.secret_command = tokenapplet.carries_secret(apdu)
                return self._chained(response)
        if cla == 0x00 and ins == 0xCA and p1 == 0xDF and p2 == 0x66:
            if self.selected is not None and self.selected.df66 is not None:
                return self.selected.df66
            return b"\x6a\x88"
        if self.profile.default_response is not None:
            return self.profile.default_response
        if cla not in (0x00, 0x80, 0x84, 0x0C):
            return SW_CLA_NOT_SUPPORTED
        return SW_INS_NOT_SUPPORTED

    def _chained(self, response):
        """A response longer than a short APDU allows goes out with 61 xx."""
        if len(response) <= 258:
            return response
        self.pending, self.pending_sw = response[:-2], response[-2:]
        return b"\x61\x00"

    def _get_response(self, apdu):
        if not self.pending:
            return SW_CONDITIONS
        le = apdu[4] if len(apdu) >= 5 else 0
        if le == 0:
            le = 256
        chunk, self.pending = self.pending[:le], self.pending[le:]
        if self.pending:
            rest = len(self.pending)
            return chunk + bytes([0x61, rest if rest < 256 else 0])
        return chunk + self.pending_sw

    def _select(self, apdu):
        if len(apdu) < 5 or len(apdu) < 5 + apdu[4]:
            return SW_WRONG_LENGTH
        aid = apdu[5:5 + apdu[4]]
        for applet in self.profile.applets:
            if applet.aid == aid:
                response = applet.select_response
                if response[-2:] == SW_OK or response[-2] == 0x61:
                    self.selected = applet
                else:
                    self.selected = None
                return response
        self.selected = None
        return SW_FILE_NOT_FOUND


class VirtualCard:
    """The link to vpcd and the control channel."""

    def __init__(self, host, port, profile, control_path):
        self.host = host
        self.port = port
        self.card = Card(profile)
        self.card.present = lambda: self.inserted
        self.control_path = control_path
        self.inserted = True
        # remove_after: APDUs still to come, the last one included, before the
        # card leaves the reader; 0 when none is pending.
        self.remove_countdown = 0
        self.sock = None
        self.stop = False
        self.wake_r, self.wake_w = os.pipe()

    # --- vpcd side -----------------------------------------------------
    def connect(self):
        while not self.stop and self.inserted:
            try:
                s = socket.create_connection((self.host, self.port), timeout=2)
                s.settimeout(None)
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.sock = s
                self.card.record(event="inserted")
                return
            except OSError:
                time.sleep(0.2)

    def disconnect(self):
        if self.sock is not None:
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()
            self.sock = None
            self.card.record(event="removed")

    @staticmethod
    def recv_exact(s, n):
        data = b""
        while len(data) < n:
            # vpcd writes the length and the message in two writes and
            # leaves Nagle on: its second write waits for our ACK of the
            # first, which a delayed ACK holds back by some 40 ms. Acknowledge
            # at once (the kernel drops quick-ACK mode again by itself).
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            chunk = s.recv(n - len(data))
            if not chunk:
                raise ConnectionError("vpcd closed the connection")
            data += chunk
        return data

    def send(self, data):
        self.sock.sendall(struct.pack(">H", len(data)) + data)

    def serve_one(self):
        s = self.sock
        length = struct.unpack(">H", self.recv_exact(s, 2))[0]
        msg = self.recv_exact(s, length) if length else b""
        card = self.card
        if length == 1:
            ctrl = msg[0]
            if ctrl == VPCD_POWER_OFF:
                with card.lock:
                    card.record(event="power_off")
                    card.reset_state()
            elif ctrl == VPCD_POWER_ON:
                with card.lock:
                    card.record(event="power_on")
                    card.reset_state()
                    card.warm = False
                    card.powering = True
            elif ctrl == VPCD_RESET:
                with card.lock:
                    card.record(event="reset")
                    card.reset_state()
                    card.warm = True
                    card.powering = True
            elif ctrl == VPCD_GET_ATR:
                with card.lock:
                    # A mute card is seen in the reader (presence polls get the
                    # ATR) but does not answer the power-up that follows a
                    # power-on or reset request.
                    powering, card.powering = card.powering, False
                    if card.profile.mute and powering:
                        card.record(event="atr_refused")
                        self.send(b"")
                    else:
                        card.record(event="atr")
                        self.send(card.atr(card.warm))
            else:
                card.record(event=f"unknown_control_{ctrl}")
        else:
            with card.lock:
                pull = self.remove_countdown == 1
                self.remove_countdown = max(self.remove_countdown - 1, 0)
                if pull:
                    # Logged as received but never answered (nor acted upon).
                    shown = (tokenapplet.redacted_hex(msg) if tokenapplet.carries_secret(msg)
                             else tohex(msg))
                    card.record(apdu=shown, response=None)
            if pull:
                # remove_after: the card leaves while the reader waits for the answer.
                self.inserted = False
                self.disconnect()
                return
            response = card.process(msg)
            if not self.inserted:
                # Pulled while it worked on the command: a card gone gives no answer.
                self.disconnect()
                return
            self.send(response)

    def run_vpcd(self):
        while not self.stop:
            if not self.inserted:
                self.disconnect()
                time.sleep(0.05)
                continue
            if self.sock is None:
                self.connect()
                continue
            try:
                r, _, _ = select.select([self.sock, self.wake_r], [], [], 0.5)
                if self.wake_r in r:
                    os.read(self.wake_r, 64)
                if self.sock is not None and self.sock in r:
                    self.serve_one()
            except (OSError, ConnectionError, struct.error, ValueError) as exc:
                # pcscd went away or the link broke: try again from scratch.
                self.card.record(event=f"link_lost: {exc}")
                self.disconnect()
                time.sleep(0.2)

    # --- control side --------------------------------------------------
    def release_pad(self):
        """Lets a PIN pad step held for "go" go on (without the card's lock,
        which the APDU waiting there holds)."""
        token = self.card.token
        if token is None or token.pad_script is None:
            return False
        token.pad_go.set()
        return True

    def control(self, line):
        words = line.strip().split(None, 1)
        if not words:
            return {"ok": False, "error": "empty command"}
        cmd, arg = words[0], (words[1] if len(words) > 1 else "")
        if cmd == "remove":
            self.inserted = False
            os.write(self.wake_w, b"x")
            # Wait until the link is closed so that the caller sees a removed card.
            for _ in range(100):
                if self.sock is None:
                    break
                time.sleep(0.02)
            return {"ok": True}
        if cmd == "go":
            if not self.release_pad():
                return {"ok": False, "error": "go: the card has no PIN pad"}
            return {"ok": True}
        if cmd == "remove_after":
            if arg.strip() == "off":
                count = 0
            else:
                try:
                    count = int(arg)
                except ValueError:
                    return {"ok": False, "error": f"remove_after: not a number: {arg.strip()!r}"}
                if count < 0:
                    return {"ok": False, "error": "remove_after: the count is 0 or more"}
            with self.card.lock:
                self.remove_countdown = count
            return {"ok": True}
        if cmd == "insert":
            self.inserted = True
            for _ in range(150):
                if self.sock is not None:
                    break
                time.sleep(0.02)
            return {"ok": self.sock is not None}
        if cmd == "profile":
            try:
                profile = Profile.load(arg)
            except ProfileError as exc:
                return {"ok": False, "error": f"{arg}: {exc}"}
            with self.card.lock:
                self.card.profile = profile
                self.card.reset_state()
            return {"ok": True}
        if cmd in ("arm", "disarm"):
            with self.card.lock:
                token = self.card.profile.token_spec
                switches = [f for f in (token.failures if token is not None else [])
                            if f.name == arg.strip()]
                for f in switches:
                    f.armed = cmd == "arm"
            if not switches:
                return {"ok": False, "error": f"{cmd}: no failure switch {arg.strip()!r}"}
            return {"ok": True}
        if cmd == "mute":
            with self.card.lock:
                self.card.profile.mute = arg.strip() in ("on", "1", "true")
            return {"ok": True}
        if cmd == "log":
            with self.card.lock:
                return {"ok": True, "log": list(self.card.log)}
        if cmd == "clearlog":
            with self.card.lock:
                self.card.log.clear()
            return {"ok": True}
        if cmd == "state":
            with self.card.lock:
                selected = self.card.selected.name if self.card.selected else None
                token = self.card.token
                verified = sorted(name for name, ref in tokenapplet.SECRET_REFS.items()
                                  if token is not None and ref in token.verified)
                return {"ok": True, "inserted": self.inserted, "connected": self.sock is not None,
                        "selected": selected, "profile": self.card.profile.path,
                        "verified": verified}
        if cmd == "quit":
            self.stop = True
            os.write(self.wake_w, b"x")
            return {"ok": True}
        return {"ok": False, "error": f"unknown command {cmd!r}"}

    def handle_control_client(self, conn):
        with conn:
            f = conn.makefile("rwb")
            for raw in f:
                try:
                    answer = self.control(raw.decode("utf-8", "replace"))
                except Exception as exc:  # a control mistake must not end the card
                    answer = {"ok": False, "error": str(exc)}
                f.write((json.dumps(answer) + "\n").encode())
                f.flush()
                if self.stop:
                    return

    def run_control(self):
        if os.path.exists(self.control_path):
            os.unlink(self.control_path)
        srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        srv.bind(self.control_path)
        srv.listen(4)
        srv.settimeout(0.5)
        while not self.stop:
            try:
                conn, _ = srv.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self.handle_control_client, args=(conn,), daemon=True).start()
        srv.close()
        try:
            os.unlink(self.control_path)
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser(description="Virtual eID card for the vpcd reader driver")
    ap.add_argument("--profile", required=True, help="card profile (JSON)")
    ap.add_argument("--port", type=int, required=True, help="vpcd port of the reader")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--control", required=True, help="path of the control socket")
    ap.add_argument("--removed", action="store_true", help="start outside the reader")
    args = ap.parse_args()
    try:
        profile = Profile.load(args.profile)
    except ProfileError as exc:
        print(f"vcard: profile {args.profile}: {exc}", file=sys.stderr)
        return 2
    vc = VirtualCard(args.host, args.port, profile, args.control)
    vc.inserted = not args.removed
    t = threading.Thread(target=vc.run_control, daemon=True)
    t.start()
    try:
        vc.run_vpcd()
    except KeyboardInterrupt:
        pass
    vc.stop = True
    vc.disconnect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
