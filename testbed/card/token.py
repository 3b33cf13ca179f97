"""The PKCS#11 token applet of the virtual eID card.

The card's main applet carries two tokens (authentication and signature),
three secrets (PIN1, PIN2 and the PUK) with their tries counters, the
certificates and the private keys that sign on the card.  The module
(testbed/pkcs11) reaches it with the commands of MODULE-PROTOCOL.md beside
this file.  The state of the secrets lives as long as the card process; a
reset only forgets what was verified and closes the contactless channel.

This file is loaded by vcard.py under its own module name (the standard
library has a module called "token"); it imports the cryptography package
only when a profile carries keys.
"""

import os
import struct
import threading
import time

TESTBED = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

MAIN_AID = bytes.fromhex("F3715C0A2E0108000700 00FE00000100".replace(" ", ""))

# Secret references (P2 of VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER).
REF_PIN1 = 0x01
REF_PIN2 = 0x02
REF_PUK = 0x03
SECRET_REFS = {"pin1": REF_PIN1, "pin2": REF_PIN2, "puk": REF_PUK}

# Object classes in the object list.
OBJ_CERTIFICATE = 1
OBJ_PRIVATE_KEY = 2
KEY_RSA = 1
KEY_EC = 2

# Sign mechanisms (first byte of the SIGN data).
MECH_RSA_PKCS1 = 1
MECH_RSA_RAW = 2
MECH_ECDSA = 3

# PIN pad operations (P1 of the PIN PAD command).
PAD_VERIFY = 1
PAD_CHANGE = 2
PAD_NEW_PIN = 3
PAD_OPERATIONS = {"verify": PAD_VERIFY, "change": PAD_CHANGE, "new_pin": PAD_NEW_PIN}

SW_OK = b"\x90\x00"
SW_WRONG_LENGTH = b"\x67\x00"
SW_SECURITY = b"\x69\x82"
SW_BLOCKED = b"\x69\x83"
SW_CONDITIONS = b"\x69\x85"
SW_WRONG_DATA = b"\x6a\x80"
SW_FUNC_NOT_SUPPORTED = b"\x6a\x81"
SW_NOT_FOUND = b"\x6a\x82"
SW_REF_NOT_FOUND = b"\x6a\x88"
SW_WRONG_P1P2 = b"\x6b\x00"
SW_INS = b"\x6d\x00"
SW_CANCELLED = b"\x64\x01"
SW_PACE_REFUSED = b"\x63\x00"

# Return values a failure switch may name.
CKR = {
    "CKR_CANCEL": 0x01, "CKR_HOST_MEMORY": 0x02, "CKR_SLOT_ID_INVALID": 0x03,
    "CKR_GENERAL_ERROR": 0x05, "CKR_FUNCTION_FAILED": 0x06, "CKR_ARGUMENTS_BAD": 0x07,
    "CKR_ATTRIBUTE_TYPE_INVALID": 0x12, "CKR_DEVICE_ERROR": 0x30, "CKR_DEVICE_MEMORY": 0x31,
    "CKR_DEVICE_REMOVED": 0x32, "CKR_FUNCTION_CANCELED": 0x50, "CKR_FUNCTION_NOT_SUPPORTED": 0x54,
    "CKR_KEY_HANDLE_INVALID": 0x60, "CKR_OPERATION_ACTIVE": 0x90, "CKR_OPERATION_NOT_INITIALIZED": 0x91,
    "CKR_PIN_INCORRECT": 0xA0, "CKR_PIN_INVALID": 0xA1, "CKR_PIN_LEN_RANGE": 0xA2,
    "CKR_PIN_EXPIRED": 0xA3, "CKR_PIN_LOCKED": 0xA4, "CKR_SESSION_CLOSED": 0xB0,
    "CKR_SESSION_COUNT": 0xB1, "CKR_SESSION_HANDLE_INVALID": 0xB3, "CKR_SESSION_READ_ONLY": 0xB5,
    "CKR_TOKEN_NOT_PRESENT": 0xE0, "CKR_TOKEN_NOT_RECOGNIZED": 0xE1,
    "CKR_TOKEN_WRITE_PROTECTED": 0xE2, "CKR_USER_ALREADY_LOGGED_IN": 0x100,
    "CKR_USER_NOT_LOGGED_IN": 0x101, "CKR_USER_PIN_NOT_INITIALIZED": 0x102,
    "CKR_USER_TYPE_INVALID": 0x103, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN": 0x104,
    "CKR_CRYPTOKI_NOT_INITIALIZED": 0x190, "CKR_CRYPTOKI_ALREADY_INITIALIZED": 0x191,
    "CKR_FUNCTION_REJECTED": 0x200,
}

# Functions of the module that a failure switch may make fail.
SWITCHABLE = {
    "C_Initialize", "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo", "C_OpenSession",
    "C_CloseSession", "C_Login", "C_Logout", "C_SetPIN", "C_InitPIN", "C_FindObjectsInit",
    "C_FindObjects", "C_GetAttributeValue", "C_SignInit", "C_Sign", "C_WaitForSlotEvent",
    "C_GetMechanismList",
}


class TokenError(Exception):
    """A fault in the profile's token or contactless section."""


def _digits(value, where):
    if not isinstance(value, str) or not value:
        raise TokenError(f"{where}: expected a non-empty string")
    return value


def _int(entry, key, default, where, low=0, high=255):
    value = entry.get(key, default)
    if not isinstance(value, int) or isinstance(value, bool) or not low <= value <= high:
        raise TokenError(f"{where}.{key}: expected an integer from {low} to {high}")
    return value


def _tlv(tag, value):
    if len(value) > 255:
        raise TokenError(f"value of tag {tag} too long")
    return bytes([tag, len(value)]) + value


class Secret:
    def __init__(self, name, entry, where):
        if not isinstance(entry, dict):
            raise TokenError(f"{where}: expected an object")
        self.name = name
        self.ref = SECRET_REFS[name]
        self.value = _digits(entry.get("value"), f"{where}.value")
        self.max_tries = _int(entry, "max_tries", 3, where, 1, 15)
        self.tries = _int(entry, "tries", self.max_tries, where, 0, self.max_tries)
        self.min_len = _int(entry, "min_len", 4, where, 1, 64)
        self.max_len = _int(entry, "max_len", 64, where, self.min_len, 64)

    def check(self, value):
        """ISO answer to a presented value; counts the try."""
        if self.tries == 0:
            return SW_BLOCKED
        if value == self.value.encode():
            self.tries = self.max_tries
            return SW_OK
        self.tries -= 1
        return bytes([0x63, 0xC0 | self.tries])

    def status(self):
        if self.tries == 0:
            return SW_BLOCKED
        return bytes([0x63, 0xC0 | self.tries])


class CardObject:
    def __init__(self, ref, entry, where):
        if not isinstance(entry, dict):
            raise TokenError(f"{where}: expected an object")
        self.ref = ref
        kind = entry.get("class")
        if kind not in ("certificate", "private_key"):
            raise TokenError(f"{where}.class: 'certificate' or 'private_key'")
        self.kind = OBJ_CERTIFICATE if kind == "certificate" else OBJ_PRIVATE_KEY
        self.id = bytes.fromhex(entry.get("id", "").replace(" ", "")) if "id" in entry else b""
        self.label = entry.get("label", "")
        if not isinstance(self.label, str):
            raise TokenError(f"{where}.label: expected a string")
        path = entry.get("file")
        if not isinstance(path, str):
            raise TokenError(f"{where}.file: missing")
        full = path if os.path.isabs(path) else os.path.join(TESTBED, path)
        try:
            with open(full, "rb") as f:
                raw = f.read()
        except OSError as exc:
            raise TokenError(f"{where}.file: cannot read {path}: {exc.strerror}") from None
        self.key = None
        self.key_type = 0
        if self.kind == OBJ_CERTIFICATE:
            self.value = _der_certificate(raw, f"{where}.file")
        else:
            self.key, self.key_type, self.value = _load_key(raw, f"{where}.file")

    def record(self):
        body = (_tlv(1, bytes([self.kind])) + _tlv(2, bytes([self.ref])) + _tlv(3, self.id)
                + _tlv(4, self.label.encode()) + _tlv(5, struct.pack(">H", len(self.value))))
        if self.kind == OBJ_PRIVATE_KEY:
            body += _tlv(6, bytes([self.key_type]))
        return _tlv(0x30, body)


def _der_certificate(raw, where):
    if raw.startswith(b"-----BEGIN"):
        import base64
        lines = [l for l in raw.decode().splitlines() if l and not l.startswith("-----")]
        raw = base64.b64decode("".join(lines))
    if not raw or raw[0] != 0x30:
        raise TokenError(f"{where}: not a DER or PEM certificate")
    return raw


def _load_key(raw, where):
    try:
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec, rsa
    except ImportError:
        raise TokenError(f"{where}: keys need the python3-cryptography package") from None
    try:
        if raw.startswith(b"-----BEGIN"):
            key = serialization.load_pem_private_key(raw, password=None)
        else:
            key = serialization.load_der_private_key(raw, password=None)
    except ValueError as exc:
        raise TokenError(f"{where}: not a private key ({exc})") from None
    if isinstance(key, rsa.RSAPrivateKey):
        kind = KEY_RSA
    elif isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == "secp256r1":
        kind = KEY_EC
    else:
        raise TokenError(f"{where}: only RSA and EC P-256 keys")
    spki = key.public_key().public_bytes(serialization.Encoding.DER,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)
    return key, kind, spki


class Token:
    def __init__(self, index, entry, where):
        if not isinstance(entry, dict):
            raise TokenError(f"{where}: expected an object")
        self.label = entry.get("label", f"Token {index}")
        if not isinstance(self.label, str) or len(self.label.encode()) > 32:
            raise TokenError(f"{where}.label: a string of at most 32 bytes")
        pin = entry.get("pin", "pin1" if index == 0 else "pin2")
        if pin not in ("pin1", "pin2"):
            raise TokenError(f"{where}.pin: 'pin1' or 'pin2'")
        self.pin_ref = SECRET_REFS[pin]
        self.write_protected = bool(entry.get("write_protected", True))
        self.min_pin_len = _int(entry, "min_pin_len", 4, where, 1, 64)
        self.max_pin_len = _int(entry, "max_pin_len", 8, where, self.min_pin_len, 64)
        objects = entry.get("objects", [])
        if not isinstance(objects, list):
            raise TokenError(f"{where}.objects: expected a list")
        self.objects = [CardObject(i, o, f"{where}.objects[{i}]") for i, o in enumerate(objects)]


class Failure:
    def __init__(self, name, entry, where):
        if isinstance(entry, str):
            entry = {"rv": entry}
        if not isinstance(entry, dict):
            raise TokenError(f"{where}: a CKR_ name or an object")
        if name not in SWITCHABLE:
            raise TokenError(f"{where}: unknown function {name}")
        rv = entry.get("rv")
        if isinstance(rv, str):
            if rv not in CKR:
                raise TokenError(f"{where}.rv: unknown return value {rv}")
            rv = CKR[rv]
        if not isinstance(rv, int) or rv <= 0:
            raise TokenError(f"{where}.rv: a CKR_ name or a positive number")
        self.name = name
        self.rv = rv
        self.times = entry.get("times")  # None: every call
        if self.times is not None and (not isinstance(self.times, int) or self.times < 1):
            raise TokenError(f"{where}.times: a positive integer")
        self.token = entry.get("token")  # None: either token
        if self.token not in (None, 0, 1):
            raise TokenError(f"{where}.token: 0 or 1")
        # A disarmed switch is listed to the module but fires only once the
        # control channel has armed it (the card read, the failure comes later).
        self.armed = entry.get("armed", True)
        if not isinstance(self.armed, bool):
            raise TokenError(f"{where}.armed: true or false")


class PadStep:
    def __init__(self, entry, where):
        if not isinstance(entry, dict):
            raise TokenError(f"{where}: expected an object")
        self.keys = entry.get("keys")
        self.cancel = bool(entry.get("cancel", False))
        self.not_supported = bool(entry.get("not_supported", False))
        if self.keys is None and not (self.cancel or self.not_supported):
            raise TokenError(f"{where}: needs keys, cancel or not_supported")
        if self.keys is not None and (not isinstance(self.keys, list)
                                      or not all(isinstance(k, str) for k in self.keys)):
            raise TokenError(f"{where}.keys: a list of strings")
        # Seconds, or "go": the step waits for the control channel's "go" (or
        # for the card to be pulled).
        self.delay = entry.get("delay", 0)
        if self.delay != "go" and (isinstance(self.delay, bool)
                                   or not isinstance(self.delay, (int, float))
                                   or not 0 <= self.delay <= 30):
            raise TokenError(f"{where}.delay: seconds from 0 to 30, or \"go\"")


class TokenSpec:
    """The validated token and contactless sections of a profile."""

    def __init__(self, token, contactless):
        self.tokens = []
        self.secrets = {}
        self.failures = []
        self.pad = None
        self.pad_unsupported = set()
        self.serial = "0000000000000000"
        if token is not None:
            self._parse_token(token)
        self.can = None
        if contactless is not None:
            if not isinstance(contactless, dict):
                raise TokenError("contactless: expected an object")
            self.can = _digits(contactless.get("can"), "contactless.can")

    def _parse_token(self, token):
        if not isinstance(token, dict):
            raise TokenError("token: expected an object")
        known = {"serial", "secrets", "tokens", "pinpad", "pinpad_unsupported", "failures"}
        unknown = set(token) - known
        if unknown:
            raise TokenError(f"token: unknown keys: {', '.join(sorted(unknown))}")
        self.serial = token.get("serial", self.serial)
        if not isinstance(self.serial, str) or len(self.serial) > 16:
            raise TokenError("token.serial: a string of at most 16 characters")
        secrets = token.get("secrets", {})
        if not isinstance(secrets, dict):
            raise TokenError("token.secrets: expected an object")
        for name in ("pin1", "pin2", "puk"):
            if name not in secrets:
                raise TokenError(f"token.secrets.{name}: missing")
            self.secrets[name] = Secret(name, secrets[name], f"token.secrets.{name}")
        tokens = token.get("tokens", [])
        if not isinstance(tokens, list) or len(tokens) != 2:
            raise TokenError("token.tokens: a list of two tokens")
        self.tokens = [Token(i, t, f"token.tokens[{i}]") for i, t in enumerate(tokens)]
        if "pinpad" in token:
            pad = token["pinpad"]
            if not isinstance(pad, list):
                raise TokenError("token.pinpad: a list of steps")
            self.pad = [PadStep(s, f"token.pinpad[{i}]") for i, s in enumerate(pad)]
        unsupported = token.get("pinpad_unsupported", [])
        if not isinstance(unsupported, list) or not set(unsupported) <= set(PAD_OPERATIONS):
            raise TokenError("token.pinpad_unsupported: a list of verify, change, new_pin")
        self.pad_unsupported = {PAD_OPERATIONS[o] for o in unsupported}
        failures = token.get("failures", {})
        if not isinstance(failures, dict):
            raise TokenError("token.failures: expected an object")
        self.failures = [Failure(n, s, f"token.failures.{n}") for n, s in failures.items()]


class TokenApplet:
    """Live state of the token applet: tries, verified secrets, PIN pad script."""

    def __init__(self, entry):
        self.entry = entry
        self.pad_script = list(entry.pad) if entry.pad is not None else None
        self.chain = b""
        # Whether the card is still in the reader; the card process sets it.
        self.present = lambda: True
        # Set by the control channel: a step held for "go" goes on.
        self.pad_go = threading.Event()
        self.reset()

    def reset(self):
        self.verified = set()
        self.channel_open = self.entry.can is None
        self.chain = b""

    # ------------------------------------------------------------------
    def process(self, apdu, selected_aid):
        """The answer to a token command, or None when it is not one."""
        cla, ins, p1, p2 = apdu[0], apdu[1], apdu[2], apdu[3]
        if selected_aid != MAIN_AID:
            return None
        body = apdu[4:]
        data = b""
        if len(body) > 1 or (len(body) == 1 and cla & 0x80 == 0 and ins in (0x20, 0x24, 0x2C)):
            lc = body[0]
            data = body[1:1 + lc]
            if len(data) != lc:
                return SW_WRONG_LENGTH
        key = (cla & ~0x10, ins)
        handler = {
            (0x80, 0x02): self.get_state,
            (0x80, 0x86): self.pace,
            (0x80, 0xF0): self.failure_list,
            (0x80, 0xF1): self.failure_consume,
            (0x80, 0x10): self.token_info,
            (0x80, 0x12): self.object_list,
            (0x80, 0xB0): self.read_object,
            (0x80, 0x2A): self.sign,
            (0x80, 0x30): self.pin_pad,
            (0x00, 0x20): self.verify,
            (0x00, 0x24): self.change,
            (0x00, 0x2C): self.reset_retry_counter,
        }.get(key)
        if handler is None:
            return None
        if handler not in (self.get_state, self.pace, self.failure_list, self.failure_consume):
            if not self.channel_open:
                return SW_SECURITY
            if not self.entry.tokens:
                return SW_INS
        if cla & 0x10:
            if ins != 0x2A:
                return b"\x68\x84"
            self.chain += data
            return SW_OK
        if self.chain:
            data, self.chain = self.chain + data, b""
        return handler(p1, p2, data)

    # ------------------------------------------------------------------
    def get_state(self, p1, p2, data):
        state = (0x01 if self.entry.can is not None else 0) | (0x02 if self.channel_open else 0)
        return bytes([state]) + SW_OK

    def pace(self, p1, p2, data):
        if self.entry.can is None:
            return SW_CONDITIONS
        if data == self.entry.can.encode():
            self.channel_open = True
            return SW_OK
        self.channel_open = False
        return SW_PACE_REFUSED

    def failure_list(self, p1, p2, data):
        names = sorted({f.name for f in self.entry.failures})
        return "\n".join(names).encode() + SW_OK

    def failure_consume(self, p1, p2, data):
        name = data.decode("ascii", "replace")
        for f in self.entry.failures:
            if f.name != name or not f.armed or (f.token is not None and p1 != f.token):
                continue
            if f.times is not None:
                if f.times == 0:
                    continue
                f.times -= 1
            return struct.pack(">I", f.rv) + SW_OK
        return SW_REF_NOT_FOUND

    def _token(self, p1):
        if p1 >= len(self.entry.tokens):
            return None
        return self.entry.tokens[p1]

    def _secret(self, ref):
        for s in self.entry.secrets.values():
            if s.ref == ref:
                return s
        return None

    def token_info(self, p1, p2, data):
        token = self._token(p1)
        if token is None:
            return SW_WRONG_P1P2
        pin = self._secret(token.pin_ref)
        puk = self.entry.secrets["puk"]
        flags = (0x01 if token.write_protected else 0) | (0x02 if self.entry.pad is not None else 0)
        info = (_tlv(1, token.label.encode()) + _tlv(2, self.entry.serial.encode())
                + _tlv(3, bytes([flags])) + _tlv(4, bytes([token.min_pin_len, token.max_pin_len]))
                + _tlv(5, bytes([token.pin_ref])) + _tlv(6, bytes([pin.tries, pin.max_tries]))
                + _tlv(7, bytes([puk.tries, puk.max_tries])))
        return info + SW_OK

    def object_list(self, p1, p2, data):
        token = self._token(p1)
        if token is None:
            return SW_WRONG_P1P2
        return b"".join(o.record() for o in token.objects) + SW_OK

    def read_object(self, p1, p2, data):
        token = self._token(p1)
        if token is None or p2 >= len(token.objects):
            return SW_NOT_FOUND
        if len(data) != 2:
            return SW_WRONG_LENGTH
        offset = struct.unpack(">H", data)[0]
        value = token.objects[p2].value
        if offset > len(value):
            return SW_WRONG_P1P2
        return value[offset:offset + 256] + SW_OK

    def verify(self, p1, p2, data):
        secret = self._secret(p2)
        if secret is None:
            return SW_REF_NOT_FOUND
        if p1 == 0xFF:
            self.verified.discard(p2)
            return SW_OK
        if not data:
            if p2 in self.verified:
                return SW_OK
            return secret.status()
        sw = secret.check(data)
        if sw == SW_OK:
            self.verified.add(p2)
        else:
            self.verified.discard(p2)
        return sw

    @staticmethod
    def _split(data):
        """Two length-prefixed values: L1 V1 L2 V2."""
        if len(data) < 1 or len(data) < 1 + data[0] + 1:
            return None
        first = data[1:1 + data[0]]
        rest = data[1 + data[0]:]
        if len(rest) != 1 + rest[0]:
            return None
        return first, rest[1:]

    def _set_value(self, secret, new):
        if not secret.min_len <= len(new) <= secret.max_len or not new.isdigit():
            return SW_WRONG_DATA
        secret.value = new.decode()
        secret.tries = secret.max_tries
        return SW_OK

    def change(self, p1, p2, data):
        secret = self._secret(p2)
        if secret is None:
            return SW_REF_NOT_FOUND
        parts = self._split(data)
        if parts is None:
            return SW_WRONG_DATA
        old, new = parts
        sw = secret.check(old)
        if sw != SW_OK:
            self.verified.discard(p2)
            return sw
        return self._set_value(secret, new)

    def reset_retry_counter(self, p1, p2, data):
        secret = self._secret(p2)
        if secret is None or secret.ref == REF_PUK:
            return SW_REF_NOT_FOUND
        if p1 == 0x02:
            if REF_PUK not in self.verified:
                return SW_SECURITY
            return self._set_value(secret, data)
        if p1 == 0x00:
            parts = self._split(data)
            if parts is None:
                return SW_WRONG_DATA
            sw = self.entry.secrets["puk"].check(parts[0])
            if sw != SW_OK:
                return sw
            return self._set_value(secret, parts[1])
        return SW_WRONG_P1P2

    # ------------------------------------------------------------------
    def sign(self, p1, p2, data):
        token = self._token(p1)
        if token is None or p2 >= len(token.objects) or token.objects[p2].key is None:
            return SW_NOT_FOUND
        if token.pin_ref not in self.verified:
            return SW_SECURITY
        if not data:
            return SW_WRONG_DATA
        obj = token.objects[p2]
        mech, payload = data[0], data[1:]
        try:
            if obj.key_type == KEY_RSA and mech in (MECH_RSA_PKCS1, MECH_RSA_RAW):
                return _rsa_sign(obj.key, mech, payload) + SW_OK
            if obj.key_type == KEY_EC and mech == MECH_ECDSA:
                return _ecdsa_sign(obj.key, payload) + SW_OK
        except ValueError:
            return SW_WRONG_DATA
        return SW_FUNC_NOT_SUPPORTED

    # ------------------------------------------------------------------
    def pin_pad(self, p1, p2, data):
        """The reader collects the values: P1 the operation, P2 the secret."""
        if self.pad_script is None or p1 in self.entry.pad_unsupported:
            return SW_FUNC_NOT_SUPPORTED
        secret = self._secret(p2)
        if secret is None or p1 not in PAD_OPERATIONS.values():
            return SW_WRONG_P1P2
        if not self.pad_script:
            return SW_CANCELLED  # nobody types: the reader times out
        step = self.pad_script.pop(0)
        if step.delay == "go":
            # Held until the test says go, or pulls the card.
            deadline = time.monotonic() + 30
            while (not self.pad_go.wait(0.05) and self.present()
                   and time.monotonic() < deadline):
                pass
            self.pad_go.clear()
        elif step.delay:
            time.sleep(step.delay)
        if not self.present():
            # Pulled while the user typed: the reader gives up, nothing changes.
            return SW_CANCELLED
        if step.not_supported:
            return SW_FUNC_NOT_SUPPORTED
        if step.cancel:
            return SW_CANCELLED
        keys = [k.encode() for k in step.keys]
        if p1 == PAD_VERIFY:
            if len(keys) != 1:
                return SW_WRONG_DATA
            return self.verify(0, p2, keys[0])
        if p1 == PAD_CHANGE:
            if len(keys) != 3 or keys[1] != keys[2]:
                return SW_WRONG_DATA
            sw = secret.check(keys[0])
            if sw != SW_OK:
                self.verified.discard(p2)
                return sw
            return self._set_value(secret, keys[1])
        # PAD_NEW_PIN: the PUK has been verified before.
        if len(keys) != 2 or keys[0] != keys[1]:
            return SW_WRONG_DATA
        return self.reset_retry_counter(0x02, p2, keys[0])


def carries_secret(apdu):
    """Whether the command's data is a PIN, the PUK or a CAN."""
    return len(apdu) > 5 and ((apdu[0] & ~0x10 == 0x00 and apdu[1] in (0x20, 0x24, 0x2C))
                              or (apdu[0] & ~0x10 == 0x80 and apdu[1] == 0x86))


def redacted_hex(apdu):
    """The command in hex as the card's log shows it, its data as '**'."""
    return " ".join(f"{b:02X}" for b in apdu[:5]) + " **" * (len(apdu) - 5)


def _rsa_sign(key, mech, payload):
    numbers = key.private_numbers()
    n = numbers.public_numbers.n
    k = (n.bit_length() + 7) // 8
    if mech == MECH_RSA_PKCS1:
        if len(payload) > k - 11:
            raise ValueError("input too long")
        block = b"\x00\x01" + b"\xff" * (k - 3 - len(payload)) + b"\x00" + payload
    else:
        if len(payload) > k:
            raise ValueError("input too long")
        block = payload.rjust(k, b"\x00")
    m = int.from_bytes(block, "big")
    if m >= n:
        raise ValueError("input out of range")
    return pow(m, numbers.d, n).to_bytes(k, "big")


def _ecdsa_sign(key, digest):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, utils
    algorithms = {20: hashes.SHA1(), 28: hashes.SHA224(), 32: hashes.SHA256(),
                  48: hashes.SHA384(), 64: hashes.SHA512()}
    if len(digest) not in algorithms:
        raise ValueError("unsupported digest length")
    der = key.sign(digest, ec.ECDSA(utils.Prehashed(algorithms[len(digest)])))
    r, s = utils.decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")
