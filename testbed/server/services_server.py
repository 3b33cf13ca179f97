#!/usr/bin/python3
"""Services test server of the testbed.

A TLS server on 127.0.0.1 that stands in for the card issuer's services
server. It requires a client certificate from the test card CA, answers the
provisioning protocol as a scenario file (JSON) says, and writes everything it
receives, frame by frame, to a record file (JSON lines). See README.md for the
command line, the scenario format and the record format.

The frame, list and action encodings here are written from the wire format
alone and share nothing with CardDesk's codec.
"""

import argparse
import hashlib
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_PKI = os.path.normpath(os.path.join(HERE, "..", "pki"))

COMMANDS = {
    0: "NONE",
    1: "ASK_FOR_ACTION_LIST",
    2: "ACTION_LIST",
    3: "EXECUTE_ACTION",
    4: "MAKE_CARD_RESET",
    5: "CARD_RESET_RESULT",
    6: "APDU_LIST",
    7: "APDU_LIST_RESULT",
    8: "ACTION_FINISHED",
    9: "ERROR_MESSAGE",
    10: "END_OF_ACTIONS",
}
COMMAND_IDS = {name: number for number, name in COMMANDS.items()}

# The reply each server message waits for, when it waits for one.
REPLY_TO = {"MAKE_CARD_RESET": "CARD_RESET_RESULT", "APDU_LIST": "APDU_LIST_RESULT"}

MAX_PAYLOAD = 1 << 20
UID_LENGTH = 32

EXIT_OK = 0
EXIT_DEVIATION = 1
EXIT_USAGE = 2
EXIT_HANDSHAKE = 3
EXIT_NO_CLIENT = 4


class ScenarioError(Exception):
    """The scenario file is not usable."""


class ConnectionEnded(Exception):
    """The connection is over (closed by a step, by the client, or broken)."""


# ---------------------------------------------------------------- encodings

def unhex(text):
    """Bytes from hexadecimal text; blanks, colons and line breaks are ignored."""
    cleaned = "".join(ch for ch in text if ch not in " \t\r\n:")
    return bytes.fromhex(cleaned)


def u32(value):
    return struct.pack(">I", value & 0xFFFFFFFF)


def checksum(data):
    """XOR of the data taken as little-endian 32-bit words, zero padded."""
    data = data + b"\0" * (-len(data) % 4)
    result = 0
    for (word,) in struct.iter_unpack("<I", data):
        result ^= word
    return result


def encode_frame(version, command, payload, length=None, check=None):
    """A frame: version, length (payload + 8), command big-endian, checksum little-endian."""
    head = u32(version) + u32(len(payload) + 8 if length is None else length) + u32(command)
    value = checksum(head + payload) if check is None else check
    return head + struct.pack("<I", value & 0xFFFFFFFF) + payload


def text_bytes(text):
    return text.encode("utf-8")


def encode_text_map(value):
    """A text map #key#value#... from an object; a string is taken as it stands."""
    if value is None:
        return b""
    if isinstance(value, str):
        return text_bytes(value)
    return b"".join(b"#" + text_bytes(k) + b"#" + text_bytes(v) + b"#" for k, v in value.items())


def encode_parameters(parameters):
    """Parameter records #name#<labels>#."""
    out = b""
    for parameter in parameters:
        out += b"#" + text_bytes(parameter.get("name", "")) + b"#<"
        out += encode_text_map(parameter.get("labels", {})) + b">#"
    return out


def service_uid(service):
    if "id_hex" in service:
        uid = unhex(service["id_hex"])
    else:
        uid = text_bytes(service.get("id", "KD-SERVICE-%d" % service["sequence"]))
    if len(uid) > UID_LENGTH:
        raise ScenarioError("service %r: identifier longer than 32 bytes" % service.get("sequence"))
    return uid + b"\0" * (UID_LENGTH - len(uid))


def encode_service(service, version):
    names = text_bytes(service["names_raw"]) if "names_raw" in service \
        else encode_text_map(service.get("names", {}))
    params = text_bytes(service["parameters_raw"]) if "parameters_raw" in service \
        else encode_parameters(service.get("parameters", []))
    out = u32(service["sequence"]) + service_uid(service) + u32(len(names)) + names
    if version == 2:
        descriptions = text_bytes(service["descriptions_raw"]) if "descriptions_raw" in service \
            else encode_text_map(service.get("descriptions", {}))
        out += u32(len(descriptions)) + descriptions
    return out + u32(len(params)) + params


def encode_action_list(services, version, count=None):
    out = u32(len(services) if count is None else count)
    for service in services:
        out += encode_service(service, version)
    return out


def encode_apdu_list(apdus, count=None):
    out = u32(len(apdus) if count is None else count)
    for apdu in apdus:
        command = unhex(apdu["command"])
        expected = unhex(apdu.get("expect", ""))
        out += u32(apdu["id"]) + u32(len(command)) + command + u32(len(expected)) + expected
    return out


def encode_action_finished(service, step):
    sequence = step.get("sequence", service["sequence"] if service else 0)
    if "id_hex" in step or "id" in step:
        uid = service_uid(dict(step, sequence=sequence))
    else:
        uid = service_uid(service) if service else b"\0" * UID_LENGTH
    out = u32(sequence) + uid
    if "message" in step:
        message = encode_text_map(step["message"])
        out += u32(step.get("message_length", len(message))) + message
    return out


def encode_error_message(step):
    text = encode_text_map(step.get("text", ""))
    return u32(step.get("code", 1)) + u32(step.get("text_length", len(text))) + text


# ---------------------------------------------------------------- decodings

def split_fields(data, count):
    """The first count '#'-terminated fields after a leading '#', and the rest."""
    if not data.startswith(b"#"):
        return None, data
    fields, pos = [], 1
    for _ in range(count):
        end = data.find(b"#", pos)
        if end < 0:
            return None, data
        fields.append(data[pos:end])
        pos = end + 1
    return fields, data[pos:]


def as_text(data):
    return data.decode("utf-8", "replace")


def decode_execute_action(payload):
    fields = {}
    if len(payload) < 40:
        fields["error"] = "shorter than 40 bytes"
        return fields
    fields["sequence"] = struct.unpack(">I", payload[:4])[0]
    fields["id_hex"] = payload[4:36].hex()
    fields["id"] = as_text(payload[4:36].rstrip(b"\0"))
    length = struct.unpack(">I", payload[36:40])[0]
    fields["parameters_length"] = length
    fields["parameters_length_ok"] = length == len(payload) - 40
    block = payload[40:40 + length]
    parameters = []
    while block:
        parsed, rest = split_fields(block, 2)
        if parsed is None:
            fields["parameters_error"] = "unreadable from %r" % as_text(block)
            break
        parameters.append({"name": as_text(parsed[0]), "value": as_text(parsed[1]),
                           "value_hex": parsed[1].hex()})
        block = rest
    fields["parameters"] = parameters
    return fields


def decode_length_prefixed(payload, name):
    fields = {}
    if len(payload) < 4:
        fields["error"] = "shorter than 4 bytes"
        return fields
    length = struct.unpack(">I", payload[:4])[0]
    fields[name + "_length"] = length
    fields[name + "_length_ok"] = length == len(payload) - 4
    fields[name] = payload[4:4 + length].hex()
    return fields


def decode_apdu_list_result(payload):
    fields = {}
    if len(payload) < 8:
        fields["error"] = "shorter than 8 bytes"
        return fields
    fields["apdu_id"], length = struct.unpack(">II", payload[:8])
    fields["response_length"] = length
    fields["response_length_ok"] = length == len(payload) - 8
    response = payload[8:8 + length]
    fields["response"] = response.hex()
    fields["sw"] = response[-2:].hex() if len(response) >= 2 else ""
    return fields


def decode_fields(command, payload):
    name = COMMANDS.get(command)
    if name == "ASK_FOR_ACTION_LIST":
        fields = decode_length_prefixed(payload, "certificate")
        if "certificate" in fields:
            fields["certificate_sha1"] = hashlib.sha1(bytes.fromhex(fields["certificate"])).hexdigest()
        return fields
    if name == "EXECUTE_ACTION":
        return decode_execute_action(payload)
    if name == "CARD_RESET_RESULT":
        return decode_length_prefixed(payload, "atr")
    if name == "APDU_LIST_RESULT":
        return decode_apdu_list_result(payload)
    return {}


# ---------------------------------------------------------------- scenario

SEND_OPTIONS = {"version", "command", "payload", "length", "checksum", "split", "split_delay",
                "expect"}
STEP_OPTIONS = {
    "ACTION_LIST": {"count"},
    "MAKE_CARD_RESET": {"type", "expect_atr"},
    "APDU_LIST": {"apdus", "count", "outcome", "expect_result", "on_failed"},
    "ACTION_FINISHED": {"message", "message_length", "sequence", "id", "id_hex"},
    "ERROR_MESSAGE": {"code", "text", "text_length"},
    "frame": set(),
}
ACTION_KEYS = {
    "send": None,
    "http": {"headers", "split", "split_delay"},
    "raw": {"split", "split_delay"},
    "close": set(),
    "wait": set(),
    "expect": set(),
}
SCENARIO_KEYS = {"description", "list_version", "services", "after_handshake", "on_ask", "on_end",
                 "on_unknown_service"}
SERVICE_KEYS = {"sequence", "id", "id_hex", "names", "descriptions", "parameters", "names_raw",
                "descriptions_raw", "parameters_raw", "script"}


def check_hex(text, where):
    try:
        unhex(text)
    except (TypeError, ValueError) as error:
        raise ScenarioError("%s: %s" % (where, error))


def command_number(value, where=""):
    """A command given by number or by name."""
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    if value in COMMAND_IDS:
        return COMMAND_IDS[value]
    raise ScenarioError("%s: unknown command %r" % (where, value))


def check_steps(steps, where):
    if not isinstance(steps, list):
        raise ScenarioError("%s: a list of steps is needed" % where)
    for index, step in enumerate(steps):
        place = "%s step %d" % (where, index + 1)
        if not isinstance(step, dict):
            raise ScenarioError("%s: a step is an object" % place)
        actions = ["send"] if "send" in step else [key for key in step if key in ACTION_KEYS]
        if len(actions) != 1:
            raise ScenarioError("%s: exactly one of %s is needed" % (place, ", ".join(ACTION_KEYS)))
        action = actions[0]
        allowed = ACTION_KEYS[action]
        if action == "send":
            kind = step["send"]
            if kind not in STEP_OPTIONS:
                raise ScenarioError("%s: cannot send %r" % (place, kind))
            allowed = SEND_OPTIONS | STEP_OPTIONS[kind]
            if kind == "frame" and "command" not in step:
                raise ScenarioError("%s: a frame needs a command" % place)
            if "command" in step:
                command_number(step["command"], place)
            if step.get("expect") is not None and step["expect"] not in COMMAND_IDS:
                raise ScenarioError("%s: unknown message %r" % (place, step["expect"]))
            if kind == "APDU_LIST":
                if not isinstance(step.get("apdus"), list):
                    raise ScenarioError("%s: APDU_LIST needs apdus" % place)
                for apdu in step["apdus"]:
                    if "id" not in apdu or "command" not in apdu:
                        raise ScenarioError("%s: an APDU needs id and command" % place)
                    check_hex(apdu["command"], place)
                    check_hex(apdu.get("expect", ""), place)
                if step.get("outcome", "passed") not in ("passed", "failed", "any"):
                    raise ScenarioError("%s: outcome is passed, failed or any" % place)
                check_steps(step.get("on_failed", []), place + " on_failed")
            for key in ("payload", "expect_atr"):
                if key in step:
                    check_hex(step[key], place)
        elif action == "close" and step["close"] not in ("abrupt", "reset", "graceful"):
            raise ScenarioError("%s: close is abrupt, reset or graceful" % place)
        elif action == "raw":
            check_hex(step["raw"], place)
        elif action == "expect" and step["expect"] not in COMMAND_IDS:
            raise ScenarioError("%s: unknown message %r" % (place, step["expect"]))
        unknown = set(step) - {action} - allowed
        if unknown:
            raise ScenarioError("%s: unknown keys %s" % (place, ", ".join(sorted(unknown))))


def load_scenario(path):
    try:
        with open(path, encoding="utf-8") as handle:
            scenario = json.load(handle)
    except (OSError, ValueError) as error:
        raise ScenarioError("%s: %s" % (path, error))
    if not isinstance(scenario, dict):
        raise ScenarioError("%s: the scenario is an object" % path)
    unknown = set(scenario) - SCENARIO_KEYS
    if unknown:
        raise ScenarioError("%s: unknown keys %s" % (path, ", ".join(sorted(unknown))))
    if scenario.get("list_version", 1) not in (1, 2):
        raise ScenarioError("%s: list_version is 1 or 2" % path)
    for index, service in enumerate(scenario.get("services", [])):
        where = "%s service %d" % (path, index + 1)
        if "sequence" not in service:
            raise ScenarioError("%s: sequence is needed" % where)
        if "id_hex" in service:
            check_hex(service["id_hex"], where)
        unknown = set(service) - SERVICE_KEYS
        if unknown:
            raise ScenarioError("%s: unknown keys %s" % (where, ", ".join(sorted(unknown))))
        service_uid(service)
        check_steps(service.get("script", [{"send": "ACTION_FINISHED"}]), where)
    for key in ("after_handshake", "on_ask", "on_end", "on_unknown_service"):
        if key in scenario:
            check_steps(scenario[key], "%s %s" % (path, key))
    return scenario


# ---------------------------------------------------------------- record

class Record:
    """The JSON lines record, shared by the connections of one run."""

    def __init__(self, path):
        self.lock = threading.Lock()
        self.start = time.monotonic()
        self.handle = open(path, "w", encoding="utf-8") if path else None

    def write(self, entry):
        entry = dict(entry, t=round(time.monotonic() - self.start, 4))
        with self.lock:
            if self.handle:
                self.handle.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self.handle.flush()

    def close(self):
        with self.lock:
            if self.handle:
                self.handle.close()
                self.handle = None


# ---------------------------------------------------------------- one connection

class Connection:
    """One client connection played through its scenario."""

    def __init__(self, number, sock, scenario, record, timeout):
        self.number = number
        self.sock = sock
        self.scenario = scenario
        self.record = record
        self.timeout = timeout
        self.buffer = b""
        self.received = 0
        self.deviations = []
        self.handshake_ok = False
        self.peer_der = None
        self.asked = False
        self.executed = []
        self.end_of_actions = False
        self.closed_by = None
        self.service = None

    # -- record

    def log(self, entry):
        self.record.write(dict(entry, conn=self.number))

    def deviation(self, text):
        self.deviations.append(text)
        self.log({"event": "deviation", "detail": text})

    # -- transport

    def handshake(self):
        try:
            self.sock.settimeout(self.timeout)
            self.sock.do_handshake()
        except (ssl.SSLError, OSError) as error:
            self.log({"event": "handshake", "ok": False, "error": str(error),
                      "reason": getattr(error, "reason", None),
                      "client_certificate_presented":
                          getattr(self.sock, "client_certificate_presented", False)})
            self.sock.close()
            return False
        self.handshake_ok = True
        self.peer_der = self.sock.getpeercert(binary_form=True)
        peer = self.sock.getpeercert()
        subject = {}
        for rdn in peer.get("subject", ()):
            for key, value in rdn:
                subject[key] = value
        self.log({"event": "handshake", "ok": True, "version": self.sock.version(),
                  "cipher": self.sock.cipher()[0],
                  "server_name": getattr(self.sock, "indicated_server_name", None),
                  "client_subject": subject,
                  "client_certificate_presented":
                      getattr(self.sock, "client_certificate_presented", False),
                  "client_certificate_sha1": hashlib.sha1(self.peer_der).hexdigest()})
        return True

    def recv_exactly(self, size):
        while len(self.buffer) < size:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise  # the caller decides whether waiting that long is a fault
            except (ssl.SSLError, OSError) as error:
                self.closed_by = "error"
                self.log({"event": "receive_failed", "error": str(error)})
                raise ConnectionEnded()
            if not chunk:
                if self.buffer:
                    self.log({"dir": "in", "kind": "bytes", "hex": self.buffer.hex(),
                              "note": "incomplete frame before the end of the connection"})
                    self.deviation("connection ended inside a frame")
                self.closed_by = "client"
                self.log({"event": "closed_by_client"})
                raise ConnectionEnded()
            self.buffer += chunk
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data

    def read_frame(self):
        """The next frame as a dict; raises ConnectionEnded or socket.timeout."""
        head = self.recv_exactly(16)
        version, length, command = struct.unpack(">III", head[:12])
        received_check = struct.unpack("<I", head[12:16])[0]
        if length < 8 or length - 8 > MAX_PAYLOAD:
            self.log({"dir": "in", "kind": "bytes", "hex": (head + self.buffer).hex(),
                      "note": "not a frame header"})
            self.deviation("received bytes that are not a frame header")
            self.close("abrupt")
        payload = self.recv_exactly(length - 8)
        self.received += 1
        problems = []
        if not ((version == 1 and command in COMMANDS) or (version == 2 and command == 2)):
            problems.append("version %d with command %d" % (version, command))
        checksum_ok = checksum(head[:12] + payload) == received_check
        if not checksum_ok:
            problems.append("checksum")
        frame = {"dir": "in", "kind": "frame", "n": self.received, "version": version,
                 "length": length, "command": command, "type": COMMANDS.get(command, "UNKNOWN"),
                 "checksum_ok": checksum_ok, "valid": not problems, "payload": payload.hex(),
                 "fields": decode_fields(command, payload)}
        if command == 1 and "certificate" in frame["fields"]:
            frame["fields"]["certificate_is_tls_client"] = \
                bytes.fromhex(frame["fields"]["certificate"]) == self.peer_der
        self.log(frame)
        if problems:
            self.deviation("invalid frame %d: %s" % (self.received, ", ".join(problems)))
        return frame

    def write(self, data, step, entry):
        split = step.get("split")
        self.log(dict(entry, dir="out", hex=data.hex(), split=split))
        try:
            if split:
                self.sock.sendall(data[:split])
                time.sleep(step.get("split_delay", 0.2))
                self.sock.sendall(data[split:])
            else:
                self.sock.sendall(data)
        except (ssl.SSLError, OSError) as error:
            self.closed_by = "error"
            self.log({"event": "send_failed", "error": str(error)})
            raise ConnectionEnded()

    def close(self, how):
        self.log({"event": "close", "how": how})
        self.closed_by = "server"
        try:
            if how == "graceful":
                self.sock.settimeout(2)
                plain = self.sock.unwrap()
                plain.close()
            elif how == "reset":
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.close()
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
                self.sock.close()
        except (ssl.SSLError, OSError):
            self.sock.close()
        raise ConnectionEnded()

    # -- steps

    def expect_reply(self, wanted, step_name):
        try:
            frame = self.read_frame()
        except socket.timeout:
            self.deviation("no %s within %s s after %s" % (wanted, self.timeout, step_name))
            raise ConnectionEnded()
        except ConnectionEnded:
            self.deviation("connection ended while waiting for %s" % wanted)
            raise
        if frame["type"] != wanted or not frame["valid"]:
            self.deviation("expected %s after %s, received %s" % (wanted, step_name, frame["type"]))
            return None, frame
        return frame, None

    def run_steps(self, steps):
        """Plays the steps; returns a frame received out of turn, if any."""
        for step in steps:
            leftover = self.run_step(step)
            if leftover is not None:
                return leftover
        return None

    def run_step(self, step):
        if "send" in step:
            return self.send(step)
        if "wait" in step:
            time.sleep(step["wait"])
            return None
        if "close" in step:
            self.close(step["close"])
        if "raw" in step:
            self.write(unhex(step["raw"]), step, {"kind": "raw"})
            return None
        if "http" in step:
            status = step["http"]
            if isinstance(status, int):
                status = "HTTP/1.1 %d %s" % (status, "Too Many Requests" if status == 429 else "Error")
            text = status + "\r\n" + "".join(h + "\r\n" for h in step.get("headers", [])) + "\r\n"
            self.write(text.encode("latin-1"), step, {"kind": "http", "status": status})
            return None
        return self.expect_reply(step["expect"], "expect step")[1]

    def send(self, step):
        kind = step["send"]
        service = self.service
        if kind == "ACTION_LIST":
            # The record layout follows list_version; a "version" option changes the header only.
            version = self.scenario.get("list_version", 1)
            payload = encode_action_list(self.scenario.get("services", []), version,
                                         step.get("count"))
            command = 2
        elif kind == "MAKE_CARD_RESET":
            payload, command, version = u32(step.get("type", 1)), 4, 1
        elif kind == "APDU_LIST":
            payload, command, version = encode_apdu_list(step["apdus"], step.get("count")), 6, 1
        elif kind == "ACTION_FINISHED":
            payload, command, version = encode_action_finished(service, step), 8, 1
        elif kind == "ERROR_MESSAGE":
            payload, command, version = encode_error_message(step), 9, 1
        else:
            payload, command, version = b"", command_number(step["command"]), 1
        if "payload" in step:
            payload = unhex(step["payload"])
        command = command_number(step.get("command", command))
        version = step.get("version", version)
        data = encode_frame(version, command, payload, step.get("length"), step.get("checksum"))
        self.write(data, step, {"kind": "frame", "type": COMMANDS.get(command, "UNKNOWN"),
                                "command": command, "version": version})
        wanted = step.get("expect", REPLY_TO.get(kind))
        if not wanted:
            return None
        reply, other = self.expect_reply(wanted, kind)
        if other is not None:
            return other
        if kind == "MAKE_CARD_RESET" and "expect_atr" in step:
            atr = reply["fields"].get("atr", "")
            if atr != unhex(step["expect_atr"]).hex():
                self.deviation("ATR %s instead of %s" % (atr, unhex(step["expect_atr"]).hex()))
        if kind == "APDU_LIST":
            return self.judge_apdu_result(step, reply)
        return None

    def judge_apdu_result(self, step, reply):
        """Checks APDU_LIST_RESULT against the list; runs on_failed when the list failed."""
        fields = reply["fields"]
        apdus = step["apdus"]
        ids = [apdu["id"] for apdu in apdus]
        response = bytes.fromhex(fields.get("response", ""))
        outcome, detail = "failed", ""
        if not fields.get("response_length_ok"):
            self.deviation("APDU_LIST_RESULT length field does not match its payload")
        if fields.get("apdu_id") not in ids:
            detail = "unknown APDU identifier %s" % fields.get("apdu_id")
            self.deviation("APDU_LIST_RESULT names " + detail)
        else:
            position = ids.index(fields["apdu_id"])
            expected = unhex(apdus[position].get("expect", ""))
            matches = response.endswith(expected) and len(response) >= len(expected)
            last = position == len(apdus) - 1
            if matches and last:
                outcome = "passed"
            elif matches:
                detail = "APDU %d matches its expected response but is not the last" % ids[position]
                self.deviation("APDU_LIST_RESULT stops at " + detail)
            else:
                detail = "APDU %d answered %s, expected ...%s" % (ids[position], response.hex(),
                                                                  expected.hex())
        if "expect_result" in step:
            want = step["expect_result"]
            if "id" in want and want["id"] != fields.get("apdu_id"):
                self.deviation("APDU_LIST_RESULT identifier %s instead of %s"
                               % (fields.get("apdu_id"), want["id"]))
            if "response" in want and unhex(want["response"]) != response:
                self.deviation("APDU_LIST_RESULT answer %s instead of %s"
                               % (response.hex(), unhex(want["response"]).hex()))
        self.log({"event": "apdu_list_checked", "outcome": outcome, "detail": detail,
                  "apdu_id": fields.get("apdu_id")})
        wanted = step.get("outcome", "passed")
        if wanted != "any" and wanted != outcome:
            self.deviation("APDU list %s, the scenario expected it to be %s" % (outcome, wanted))
        if outcome == "failed" and "on_failed" in step:
            leftover = self.run_steps(step["on_failed"])
            if leftover is not None:
                return leftover
            raise StopScript()
        return None

    # -- main loop

    def run(self):
        if not self.handshake():
            return
        try:
            pending = self.play(self.scenario.get("after_handshake", []))
            while True:
                if pending is None:
                    try:
                        pending = self.read_frame()
                    except socket.timeout:
                        self.log({"event": "idle_timeout", "seconds": self.timeout})
                        self.closed_by = "timeout"
                        self.sock.close()
                        return
                frame, pending = pending, None
                pending = self.dispatch(frame)
        except ConnectionEnded:
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def dispatch(self, frame):
        kind = frame["type"]
        if not frame["valid"]:
            return None
        if kind == "ASK_FOR_ACTION_LIST":
            self.asked = True
            fields = frame["fields"]
            if not fields.get("certificate_length_ok"):
                self.deviation("ASK_FOR_ACTION_LIST length field does not match its payload")
            if not fields.get("certificate_is_tls_client"):
                self.deviation("ASK_FOR_ACTION_LIST carries another certificate than the TLS client's")
            return self.play(self.scenario.get("on_ask", [{"send": "ACTION_LIST"}]))
        if kind == "EXECUTE_ACTION":
            return self.execute(frame["fields"])
        if kind == "END_OF_ACTIONS":
            self.end_of_actions = True
            if frame["payload"]:
                self.deviation("END_OF_ACTIONS with a payload")
            return self.play(self.scenario.get("on_end", []))
        self.deviation("unexpected %s" % kind)
        return None

    def play(self, steps):
        try:
            return self.run_steps(steps)
        except StopScript:
            return None

    def execute(self, fields):
        self.service = None
        for service in self.scenario.get("services", []):
            if service["sequence"] == fields.get("sequence"):
                self.service = service
        if self.service is None:
            self.deviation("EXECUTE_ACTION for unknown service %s" % fields.get("sequence"))
            return self.play(self.scenario.get("on_unknown_service", [
                {"send": "ERROR_MESSAGE", "code": 1, "text": {"EN": "Unknown service"}}]))
        service = self.service
        self.executed.append(service["sequence"])
        if fields.get("id_hex") != service_uid(service).hex():
            self.deviation("EXECUTE_ACTION for service %d with identifier %s"
                           % (service["sequence"], fields.get("id_hex")))
        if not fields.get("parameters_length_ok"):
            self.deviation("EXECUTE_ACTION parameter length does not match its payload")
        wanted = service.get("parameters", [])
        got = fields.get("parameters", [])
        if [p.get("name", "") for p in wanted] != [p["name"] for p in got]:
            self.deviation("EXECUTE_ACTION parameters %s, expected %s"
                           % ([p["name"] for p in got], [p.get("name", "") for p in wanted]))
        else:
            for want, have in zip(wanted, got):
                if "value" in want and want["value"] != have["value"]:
                    self.deviation("parameter %s = %r, expected %r"
                                   % (have["name"], have["value"], want["value"]))
        return self.play(service.get("script", [{"send": "ACTION_FINISHED"}]))

    def summary(self):
        return {"event": "connection_end", "conn": self.number, "handshake": self.handshake_ok,
                "asked": self.asked, "executed": self.executed,
                "end_of_actions": self.end_of_actions, "closed_by": self.closed_by,
                "frames_received": self.received, "deviations": self.deviations}


class StopScript(Exception):
    """The rest of a script is dropped (an on_failed branch has run)."""


# ---------------------------------------------------------------- server

def make_context(args):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    if args.tls == "1.2":
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
    elif args.tls == "1.3":
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_3
    else:
        context.minimum_version = ssl.TLSVersion.TLSv1_2
    # CardDesk works at security level 0 (SHA-1 trust anchors); so does its test server.
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    if args.chain == "rogue":
        certificate = os.path.join(args.pki, "rogue", "rogue-server.pem")
        key = os.path.join(args.pki, "rogue", "rogue-server.key.pem")
    else:
        certificate = os.path.join(args.pki, "server", "server.pem")
        key = os.path.join(args.pki, "server", "server.key.pem")
    context.load_cert_chain(certificate, key)
    context.verify_mode = ssl.CERT_REQUIRED

    # The server name the client indicated (None: no SNI), kept on the socket
    # for the handshake record.
    def note_server_name(sock, server_name, _context):
        sock.indicated_server_name = server_name

    context.sni_callback = note_server_name

    # Whether the client sent a Certificate message with at least one
    # certificate, kept on the socket for the handshake record: a client that
    # gives up on the server's certificate never sends its own.
    def note_client_certificate(sock, direction, version, content_type, message_type, data):
        if (direction != "read" or content_type != ssl._TLSContentType.HANDSHAKE
                or message_type != ssl._TLSMessageType.CERTIFICATE):
            return
        # The handshake header (type, 3-byte length); under TLS 1.3 the
        # request context (a length byte and its bytes) comes first.
        at = 4
        if version == ssl.TLSVersion.TLSv1_3 and len(data) > at:
            at += 1 + data[at]
        if len(data) >= at + 3 and int.from_bytes(data[at:at + 3], "big") > 0:
            sock.client_certificate_presented = True

    # The standard library's message hook (ssl's private _msg_callback, used
    # by its own tests): no other way shows what came in before a handshake
    # that fails.
    context._msg_callback = note_client_certificate
    for path in args.client_ca or [os.path.join(args.pki, "ca", "card-ca.pem"),
                                   os.path.join(args.pki, "ca", "root-ca.pem")]:
        context.load_verify_locations(cafile=path)
    return context


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w") as handle:
        handle.write("%d\n" % port)
    os.replace(temporary, path)


def parse_args(argv):
    parser = argparse.ArgumentParser(description="Services test server of the eID-KD testbed.")
    parser.add_argument("--scenario", action="append", required=True,
                        help="scenario file (JSON); repeat for later connections, the last one "
                             "serves every further connection")
    parser.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--port-file", help="write the port number here once listening")
    parser.add_argument("--record", help="record file (JSON lines)")
    parser.add_argument("--connections", type=int, default=1,
                        help="number of connections to serve before exiting (0: until stopped)")
    parser.add_argument("--tls", choices=("1.2", "1.3", "any"), default="1.2",
                        help="TLS versions offered (default: 1.2 only)")
    parser.add_argument("--chain", choices=("normal", "rogue"), default="normal",
                        help="server certificate: from the test Server CA or the rogue chain")
    parser.add_argument("--pki", default=DEFAULT_PKI, help="directory of the test PKI")
    parser.add_argument("--client-ca", action="append",
                        help="CA file for client certificates (default: card CA and root CA)")
    parser.add_argument("--timeout", type=float, default=30.0,
                        help="seconds to wait for a client, a handshake or a message")
    parser.add_argument("--check", action="store_true",
                        help="only check the scenarios and certificate files, then exit")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(argv)
    try:
        scenarios = [load_scenario(path) for path in args.scenario]
        context = make_context(args)
    except ScenarioError as error:
        print("services_server: %s" % error, file=sys.stderr)
        return EXIT_USAGE
    except (OSError, ssl.SSLError) as error:
        print("services_server: cannot set up TLS: %s" % error, file=sys.stderr)
        return EXIT_USAGE
    if args.check:
        print("scenarios and certificates are usable")
        return EXIT_OK

    def stop(signum, frame):
        raise KeyboardInterrupt()

    signal.signal(signal.SIGTERM, stop)
    record = Record(args.record)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        listener.bind(("127.0.0.1", args.port))
    except OSError as error:
        print("services_server: cannot listen on port %d: %s" % (args.port, error), file=sys.stderr)
        return EXIT_USAGE
    listener.listen(8)
    port = listener.getsockname()[1]
    connections, threads = [], []
    no_client = False
    try:
        record.write({"event": "listening", "port": port, "tls": args.tls, "chain": args.chain})
        if args.port_file:
            write_port_file(args.port_file, port)
        print("listening on 127.0.0.1:%d" % port, flush=True)
        # Serving until stopped, the server waits for clients without a limit.
        listener.settimeout(None if args.connections == 0 else args.timeout)
        while args.connections == 0 or len(connections) < args.connections:
            try:
                client, address = listener.accept()
            except socket.timeout:
                record.write({"event": "no_client", "seconds": args.timeout})
                no_client = True
                break
            number = len(connections)
            record.write({"event": "accepted", "conn": number, "peer": "%s:%d" % address})
            tls = context.wrap_socket(client, server_side=True, do_handshake_on_connect=False)
            scenario = scenarios[min(number, len(scenarios) - 1)]
            connection = Connection(number, tls, scenario, record, args.timeout)
            connections.append(connection)
            thread = threading.Thread(target=connection.run, daemon=True)
            thread.start()
            threads.append(thread)
        for thread in threads:
            thread.join()
    except KeyboardInterrupt:
        record.write({"event": "stopped"})
    finally:
        listener.close()

    for connection in connections:
        record.write(connection.summary())
    if any(connection.deviations for connection in connections):
        code = EXIT_DEVIATION
    elif any(not connection.handshake_ok for connection in connections):
        code = EXIT_HANDSHAKE
    elif no_client:
        code = EXIT_NO_CLIENT
    else:
        code = EXIT_OK
    record.write({"event": "exit", "code": code})
    record.close()
    return code


if __name__ == "__main__":
    sys.exit(main())
