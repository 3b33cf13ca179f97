#!/usr/bin/env python3
"""Writes the seed corpus of the status_answer target (corpus/status_answer/).

Answers to requests about Ilsa Dravek's authentication certificate (and Toman
Reskov's and Mira Hollvik's) carrying the nonce 00 01 .. 0F that the target
judges with: made by `openssl ocsp` as a responder on request files (good,
revoked, unknown; signed by the card CA's delegated signer, by the card CA
itself and by an unrelated key), plus a stale one, one with another nonce and
one with an error status. The target judges them at a fixed time within their
validity. The seeds are committed; this script documents how they were made.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PKI = os.path.join(ROOT, "testbed", "pki")
OUT = os.path.join(HERE, "corpus", "status_answer")
sys.path.insert(0, os.path.join(ROOT, "testbed", "server"))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.x509 import ocsp  # noqa: E402

import ocsp_responder  # noqa: E402

NONCE = bytes(range(16))


def load(path):
    return x509.load_pem_x509_certificate(open(path, "rb").read())


def request(person):
    builder = ocsp.OCSPRequestBuilder().add_certificate(
        load(os.path.join(PKI, "cards", person, "auth.pem")),
        load(os.path.join(PKI, "ca", "card-ca.pem")), hashes.SHA1())
    builder = builder.add_extension(x509.OCSPNonce(NONCE), critical=False)
    return builder.build().public_bytes(serialization.Encoding.DER)


def answer(work, person, signer, key):
    index = ocsp_responder.write_index(work)
    req = os.path.join(work, "req.der")
    resp = os.path.join(work, "resp.der")
    open(req, "wb").write(request(person))
    subprocess.run(["openssl", "ocsp", "-index", index, "-CA", os.path.join(PKI, "ca", "card-ca.pem"),
                    "-rsigner", signer, "-rkey", key, "-ndays", "3650", "-reqin", req,
                    "-respout", resp], check=True, stdout=subprocess.DEVNULL)
    return open(resp, "rb").read()


def main():
    os.makedirs(OUT, exist_ok=True)
    delegated = (os.path.join(PKI, "ca", "ocsp-signer.pem"), os.path.join(PKI, "ca", "ocsp-signer.key.pem"))
    direct = (os.path.join(PKI, "ca", "card-ca.pem"), os.path.join(PKI, "ca", "card-ca.key.pem"))
    rogue = (os.path.join(PKI, "rogue", "rogue-server.pem"), os.path.join(PKI, "rogue", "rogue-server.key.pem"))
    seeds = {}
    with tempfile.TemporaryDirectory() as work:
        seeds["seed-good"] = answer(work, "ilsa-dravek", *delegated)
        seeds["seed-good-direct"] = answer(work, "ilsa-dravek", *direct)
        seeds["seed-revoked"] = answer(work, "toman-reskov", *delegated)
        seeds["seed-unknown"] = answer(work, "mira-hollvik", *delegated)
        seeds["seed-unrelated"] = answer(work, "ilsa-dravek", *rogue)
    stale = ocsp_responder.built_answer(request("ilsa-dravek"), True)
    seeds["seed-stale"] = stale
    seeds["seed-wrong-nonce"] = ocsp_responder.built_answer(request("ilsa-dravek"), False)
    seeds["seed-error-status"] = ocsp.OCSPResponseBuilder.build_unsuccessful(
        ocsp.OCSPResponseStatus.TRY_LATER).public_bytes(serialization.Encoding.DER)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(len(seeds), "seeds written; made at", __import__("time").strftime("%Y-%m-%d %H:%M:%S UTC", __import__("time").gmtime()))


if __name__ == "__main__":
    main()
