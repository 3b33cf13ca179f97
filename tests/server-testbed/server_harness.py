"""Shared pieces of the services test server tests.

Starts the server with a scenario in a private directory, and gives the tests
a client of their own: TLS contexts from the test PKI and a small codec for
the provisioning frames, written from the byte tables of the protocol and
independent of the server's.
"""

import os
import socket
import ssl
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("EIDKD_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
PKI = os.path.join(SOURCE, "testbed", "pki")
sys.path.insert(0, os.path.join(SOURCE, "testbed", "server"))

from services_control import PYTHON, SCENARIOS, SERVER, ServicesServer  # noqa: E402,F401 (the tests take them from here)


def pki(*parts):
    return os.path.join(PKI, *parts)


def person(name, token="auth"):
    """(certificate, key) of a card holder's token."""
    return pki("cards", name, token + ".pem"), pki("cards", name, token + ".key.pem")


# ------------------------------------------------------------------ server

class Server(ServicesServer):
    """The server with a short time-out, as the tests use it."""

    def __init__(self, *scenarios, args=()):
        super().__init__(*scenarios, args=args, timeout=10)


# ------------------------------------------------------------------ client

def client_context(certificate=None, key=None, maximum=ssl.TLSVersion.TLSv1_2,
                   anchors=(pki("ca", "server-ca.pem"), pki("ca", "root-ca.pem"))):
    """A client as CardDesk is one: TLS 1.2 at most, security level 0, the two anchors."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.maximum_version = maximum
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    # Python lets OpenSSL take a missing close_notify for a clean end; CardDesk's OpenSSL
    # does not, and the tests must tell the two apart.
    context.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    for anchor in anchors:
        context.load_verify_locations(cafile=anchor)
    if certificate:
        context.load_cert_chain(certificate, key)
    return context


def connect(port, context, **wrap):
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    try:
        return context.wrap_socket(raw, **wrap)
    except Exception:
        raw.close()
        raise


def frame(version, command, payload=b""):
    """version | length | command big-endian, then the checksum: byte j is the XOR of
    byte j of every 4-byte group of header and zero-padded payload."""
    header = version.to_bytes(4, "big") + (len(payload) + 8).to_bytes(4, "big") + command.to_bytes(4, "big")
    padded = header + payload + bytes((4 - len(payload) % 4) % 4)
    check = bytearray(4)
    for index, byte in enumerate(padded):
        check[index % 4] ^= byte
    return header + bytes(check) + payload


def unframe(data):
    """(version, command, payload) of one whole frame; checks length and checksum."""
    assert len(data) >= 16, "frame shorter than its header: %s" % data.hex()
    version = int.from_bytes(data[0:4], "big")
    length = int.from_bytes(data[4:8], "big")
    command = int.from_bytes(data[8:12], "big")
    assert length == len(data) - 8, "length field %d for %d bytes" % (length, len(data))
    payload = data[16:]
    assert frame(version, command, payload) == data, "checksum of %s" % data.hex()
    return version, command, payload


def read_one(sock):
    """One read of at most 4096 bytes, as CardDesk reads a message."""
    return sock.recv(4096)


def be32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "big")


def text_map(block):
    """{key: value} of a #key#value#... block (bytes)."""
    parts = block.split(b"#")
    assert block.startswith(b"#") and block.endswith(b"#"), block
    items = parts[1:-1]
    result = {}
    # key, value, '' (between two entries), key, value, ...
    entries = [p for i, p in enumerate(items) if i % 3 != 2]
    for key, value in zip(entries[0::2], entries[1::2]):
        result[key.decode()] = value.decode()
    return result


def parse_action_list(version, payload):
    """The service records of an ACTION_LIST payload."""
    count = be32(payload, 0)
    pos, services = 4, []
    for _ in range(count):
        service = {"sequence": be32(payload, pos), "uid": payload[pos + 4:pos + 36]}
        pos += 36
        size = be32(payload, pos)
        service["names"] = payload[pos + 4:pos + 4 + size]
        pos += 4 + size
        if version == 2:
            size = be32(payload, pos)
            service["descriptions"] = payload[pos + 4:pos + 4 + size]
            pos += 4 + size
        size = be32(payload, pos)
        service["parameters"] = payload[pos + 4:pos + 4 + size]
        pos += 4 + size
        services.append(service)
    assert pos == len(payload), "%d bytes after the records" % (len(payload) - pos)
    return services


def parse_apdu_list(payload):
    count, pos, apdus = be32(payload, 0), 4, []
    for _ in range(count):
        apdu_id, size = be32(payload, pos), be32(payload, pos + 4)
        command = payload[pos + 8:pos + 8 + size]
        pos += 8 + size
        size = be32(payload, pos)
        apdus.append((apdu_id, command, payload[pos + 4:pos + 4 + size]))
        pos += 4 + size
    assert pos == len(payload)
    return apdus


def ask_for_action_list(der):
    return frame(1, 1, len(der).to_bytes(4, "big") + der)


def execute_action(sequence, uid, parameters=()):
    block = b"".join(b"#" + name + b"#" + value + b"#" for name, value in parameters)
    return frame(1, 3, sequence.to_bytes(4, "big") + uid + len(block).to_bytes(4, "big") + block)


def card_reset_result(atr):
    return frame(1, 5, len(atr).to_bytes(4, "big") + atr)


def apdu_list_result(apdu_id, answer):
    return frame(1, 7, apdu_id.to_bytes(4, "big") + len(answer).to_bytes(4, "big") + answer)


END_OF_ACTIONS = frame(1, 10)


def read_der(path):
    with open(path, "rb") as handle:
        return handle.read()
