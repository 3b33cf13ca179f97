#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/<target>/seed-*).

The seeds are the worked frames of the protocol and small valid payloads of
each decoder; they are committed, this script documents how they were made.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
UID = bytes(range(32))


def be32(v):
    return struct.pack(">I", v)


def checksum(data):
    data = data + b"\0" * (-len(data) % 4)
    out = [0, 0, 0, 0]
    for i, b in enumerate(data):
        out[i % 4] ^= b
    return bytes(out)


def frame(version, command, payload):
    head = be32(version) + be32(len(payload) + 8) + be32(command)
    return head + checksum(head + payload) + payload


def service(seq, names, params, descriptions=None):
    rec = be32(seq) + UID + be32(len(names)) + names
    if descriptions is not None:
        rec += be32(len(descriptions)) + descriptions
    return rec + be32(len(params)) + params


def action_list(records):
    return be32(len(records)) + b"".join(records)


def apdu(ident, command, expected):
    return be32(ident) + be32(len(command)) + command + be32(len(expected)) + expected


NAMES = b"#EN#Renew PIN##KD#Xyz#"
PARAMS = b"#PIN#<#EN#New PIN#>##CODE#<>#"
DESCR = b"#EN#Renews the PIN#"

V1 = [
    action_list([service(1, NAMES, PARAMS)]),
    action_list([service(1, NAMES, b"x"), service(2, b"#EN#Second#", PARAMS)]),
    be32(0),
]
V2 = [
    action_list([service(1, NAMES, PARAMS, DESCR)]),
    action_list([service(7, b"#KD#Abc#", b"#P#<#EN#L#>#", b"")]),
]
ERRORS = [
    be32(5) + be32(3) + b"abc",
    be32(17) + be32(len(b"#EN#Card blocked#")) + b"#EN#Card blocked#",
    be32(0) + be32(0) + b"\0",
]
APDUS = [
    be32(2) + apdu(1, bytes.fromhex("00A4040C07A0000000770107"), bytes.fromhex("9000"))
    + apdu(2, bytes.fromhex("00B0000000"), b""),
    be32(1) + apdu(9, bytes.fromhex("0084000008"), bytes.fromhex("9000")),
]
FINISHED = [
    be32(1) + UID,
    be32(1) + UID + be32(10) + b"#EN#Hello#",
    be32(1) + UID + be32(5) + b"Done!",
    be32(1) + UID + be32(0),
]
HTTP = [
    b"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 10\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    frame(1, 10, b""),
]
FRAMES = [
    frame(1, 10, b""),
    frame(1, 4, be32(1)),
    frame(1, 1, be32(3) + b"abc"),
    frame(2, 2, V2[0]),
    frame(1, 2, V1[0]),
    frame(1, 9, ERRORS[1]),
    frame(1, 6, APDUS[0]),
    frame(1, 8, FINISHED[1]),
]

PROXY_SETTINGS = [
    b"proxy.example.kd:3128",
    b"[::1]:8080",
    b"10.0.0.1:65535",
    b"host",
    b"*:1",
    b"a:b:c",
    b"proxy.example.kd:http",
    b"host:000080",
]
FINGERPRINTS = [
    b"0123456789abcdef0123456789ABCDEF01234567",
    b"x0123456789abcdef0123456789ABCDEF01234567",
    "\u00e40123456789abcdef0123456789ABCDEF01234567".encode(),
    b"0123456789abcdef0123456789ABCDEF0123456g",
    b"0123456789abcdef",
]
PROXY_REPLIES = [
    b"HTTP/1.1 200 Connection established\r\n",
    b"HTTP/1.1 407 Proxy Authentication Required\r\n",
    b"HTTP/1.0 200\n",
    b"HTTP/1.1 20",
    b"HTTP/1.1-200 OK\r\n",
]
DESCRIPTIONS = [
    DESCR,
    b"#EN#See https://tax.example.kd/help?year=2024&form=1.##KD#Ohje: http://www.example.kd#",
    "#KD#K\u00e4ytt\u00f6ohje: https://vero.example.kd/ohje.#".encode(),
    b"#EN#a##EN#b#",
    b"#EN#No address in http:// alone#",
]
PARAMETERS = [
    PARAMS,
    b"#PHONE#<#EN#Phone number##KD#Puhelin#>#",
    b"#PIN#<#EN#New PIN#>##CODE#<>>#",
    b"##<>#x",
]

CAN_HELLO = b"eidKDUI Client Hello"
CAN_CMD = b"eidKDUI Client CMD: "
CAN_REQUESTS = [
    CAN_HELLO,
    CAN_HELLO + b" v2.0",
    CAN_CMD + b"PACE#Kaldor Test Reader 00 00#6#0",
    CAN_CMD + b"PACE#r#99999999999#-1",
    CAN_CMD + b"CACHE#reader#123456",
    CAN_CMD + b"SET#reader#654321",
    CAN_CMD + b"SET#reader#",
    CAN_CMD + b"UISTARTED#",
    CAN_CMD + b"##CACHE###reader##123456#",
    CAN_CMD + b"uistarted#x",
    CAN_CMD,
]
CAN_REPLIES = [
    b"eidKDUI Server Hello v1.0",
    b"eidKDUI Server RESP: OK",
    b"eidKDUI Server RESP: 123456",
    b"eidKDUI Server RESP: ",
    b"SET#Kaldor Test Reader 00 00#123456",
    b"UISTARTED#",
]

CORPORA = {
    "provisioning_message": FRAMES,
    "server_action_v1": V1,
    "server_action_v2": V2,
    "server_error_message": ERRORS,
    "apdu_list": APDUS,
    "action_finished": FINISHED,
    "http_429": HTTP,
    "proxy_setting": PROXY_SETTINGS,
    "server_fingerprint": FINGERPRINTS,
    "proxy_reply": PROXY_REPLIES,
    "service_description": DESCRIPTIONS,
    "server_parameter": PARAMETERS,
    "can_server_request": CAN_REQUESTS,
    "can_client_reply": CAN_REPLIES,
}

for target, seeds in CORPORA.items():
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    for i, seed in enumerate(seeds):
        with open(os.path.join(directory, "seed-%02d" % i), "wb") as f:
            f.write(seed)
