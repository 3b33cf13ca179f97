"""Helpers for tests and the demo: the virtual readers and virtual cards.

The PC/SC part (pcscd with vpcd) is started once per run by
testbed/pcsc/testbed.sh; this module starts virtual cards in its readers and
talks to their control channel.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TESTBED = os.path.dirname(HERE)
VCARD = os.path.join(TESTBED, "card", "vcard.py")
PROFILES = os.path.join(TESTBED, "card", "profiles")
PYTHON = "/usr/bin/python3"

SHORT_NAME = "Kaldor Test Reader"
LONG_NAME = "Kaldor Virtual Contactless Reader With A Particularly Long Descriptive Name"

# The four virtual readers of testbed/pcsc/readers.conf.in and their vpcd ports,
# moved by the offset of the testbed's shard this test runs in (testbed/shard.sh).
PORT_OFFSET = int(os.environ.get("EIDKD_TESTBED_PORT_OFFSET", "0"))
READERS = [
    {"name": SHORT_NAME + " 00 00", "port": 0x9C40 + PORT_OFFSET},
    {"name": SHORT_NAME + " 00 01", "port": 0x9C41 + PORT_OFFSET},
    {"name": LONG_NAME + " 00 00", "port": 0x9C50 + PORT_OFFSET},
    {"name": LONG_NAME + " 00 01", "port": 0x9C51 + PORT_OFFSET},
]


def profile_path(name):
    """Path of a committed profile, given its file name (with or without .json)."""
    if not name.endswith(".json"):
        name += ".json"
    return os.path.join(PROFILES, name)


class CardError(Exception):
    pass


class VirtualCard:
    """One virtual card process in one reader."""

    def __init__(self, profile, reader=0, removed=False, wait=True):
        self.reader = READERS[reader]
        self.reader_name = self.reader["name"]
        self.dir = tempfile.mkdtemp(prefix="vcard-")
        self.control_path = os.path.join(self.dir, "control")
        self.stderr_path = os.path.join(self.dir, "stderr")
        args = [PYTHON, VCARD, "--profile", profile if os.path.isabs(profile) else profile_path(profile),
                "--port", str(self.reader["port"]), "--control", self.control_path]
        if removed:
            args.append("--removed")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
        deadline = time.time() + 10
        while not os.path.exists(self.control_path):
            if self.proc.poll() is not None:
                raise CardError(f"vcard ended: {open(self.stderr_path).read().strip()}")
            if time.time() > deadline:
                self.stop()
                raise CardError("vcard did not open its control channel")
            time.sleep(0.02)
        if wait and not removed:
            wait_card(self.reader_name, present=True)

    def control(self, command):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        try:
            s.connect(self.control_path)
            s.sendall((command + "\n").encode())
            line = s.makefile("rb").readline()
        finally:
            s.close()
        answer = json.loads(line)
        if not answer.get("ok"):
            raise CardError(f"{command}: {answer.get('error', 'failed')}")
        return answer

    def remove(self, wait=True):
        self.control("remove")
        if wait:
            wait_card(self.reader_name, present=False)

    def remove_after(self, apdus):
        """Take the card out at the `apdus`th APDU from now, unanswered; 0 cancels."""
        self.control(f"remove_after {apdus}")

    def insert(self, wait=True):
        self.control("insert")
        if wait:
            wait_card(self.reader_name, present=True)

    def set_profile(self, profile):
        self.control("profile " + (profile if os.path.isabs(profile) else profile_path(profile)))

    def set_mute(self, mute):
        self.control("mute " + ("on" if mute else "off"))

    def log(self):
        return self.control("log")["log"]

    def apdus(self):
        """The (command, response) pairs the card received, as hex text."""
        return [(e["apdu"], e["response"]) for e in self.log() if "apdu" in e]

    def events(self):
        return [e["event"] for e in self.log() if "event" in e]

    def clear_log(self):
        self.control("clearlog")

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.control("quit")
            except Exception:
                pass
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # The reader notices the card's departure on its next poll.
        try:
            wait_card(self.reader_name, present=False, timeout=5)
        except Exception:
            pass
        # A second stop (a test's own, then its clean-up) finds nothing left.
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def children_of(pid):
    """The processes whose parent is pid, from /proc."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def reader_state(name):
    """The SCARD_STATE_* flags and the ATR pcscd reports for a reader."""
    from smartcard.scard import (SCardEstablishContext, SCardGetStatusChange, SCardReleaseContext,
                                 SCARD_SCOPE_USER, SCARD_STATE_UNAWARE)
    hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    if hr != 0:
        raise CardError(f"SCardEstablishContext: 0x{hr & 0xFFFFFFFF:08X}")
    try:
        hr, states = SCardGetStatusChange(ctx, 0, [(name, SCARD_STATE_UNAWARE)])
        if hr != 0:
            raise CardError(f"SCardGetStatusChange: 0x{hr & 0xFFFFFFFF:08X}")
        _, state, atr = states[0]
        return state, bytes(atr)
    finally:
        SCardReleaseContext(ctx)


def wait_card(name, present=True, timeout=10):
    """Waits until PC/SC sees a card in the reader (or none): a blocking wait
    for the reader's changes."""
    from smartcard.scard import (SCardEstablishContext, SCardGetStatusChange, SCardReleaseContext,
                                 SCARD_E_TIMEOUT, SCARD_SCOPE_USER, SCARD_STATE_CHANGED,
                                 SCARD_STATE_MUTE, SCARD_STATE_PRESENT, SCARD_STATE_UNAWARE)
    hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
    if hr != 0:
        raise CardError(f"SCardEstablishContext: 0x{hr & 0xFFFFFFFF:08X}")
    try:
        deadline = time.monotonic() + timeout
        current = SCARD_STATE_UNAWARE
        state = 0
        while True:
            left = int((deadline - time.monotonic()) * 1000)
            if left <= 0:
                raise CardError(f"reader {name!r}: card still {'absent' if present else 'present'} "
                                f"after {timeout} s (state 0x{state:X})")
            hr, states = SCardGetStatusChange(ctx, left, [(name, current)])
            if hr == 0:
                state = states[0][1]
                is_present = bool(state & SCARD_STATE_PRESENT) and not state & SCARD_STATE_MUTE
                if is_present == present:
                    return
                current = state & ~SCARD_STATE_CHANGED
            elif (hr & 0xFFFFFFFF) != (SCARD_E_TIMEOUT & 0xFFFFFFFF):
                # A reader not (yet) listed, say: ask again a little later.
                current = SCARD_STATE_UNAWARE
                time.sleep(0.05)
    finally:
        SCardReleaseContext(ctx)


if __name__ == "__main__":
    # Minimal command line for the demo: start a card and keep it running.
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("profile")
    ap.add_argument("--reader", type=int, default=0)
    args = ap.parse_args()
    import signal
    card = VirtualCard(args.profile, args.reader)
    print(f"card {args.profile} in {card.reader_name!r}; control: {card.control_path}", flush=True)

    def end(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, end)
    try:
        card.proc.wait()
    except KeyboardInterrupt:
        card.stop()
    sys.exit(0)
