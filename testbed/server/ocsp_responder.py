#!/usr/bin/python3
"""OCSP responder of the testbed.

Answers OCSP requests about the test PKI's card certificates on 127.0.0.1
(by default on port 8790, the status service that the card certificates name
in their Authority Information Access). Each POST is written to a record file
(JSON lines) before it is answered, so that a test sees what reached the
service, and when.

Modes (--mode):
  real         the real `openssl ocsp` responder, signing with the card CA's
               delegated OCSP signer (ca/ocsp-signer), with an index in which
               Ilsa Dravek's certificates (and her dated ones) are good, Toman
               Reskov's authentication certificate is revoked (keyCompromise,
               2026-03-01 12:00:00 UTC), and Mira Hollvik's are unknown
  unrelated    `openssl ocsp` as well, signing with a key the card CA never
               certified (rogue/rogue-server)
  stale        a well-signed "good" answer whose nextUpdate has passed
  wrong-nonce  a well-signed, current "good" answer with another nonce
  http500      HTTP 500, no answer
  silent       accepts the request and never answers

    ocsp_responder.py [--port N] [--port-file FILE] [--record FILE] [--mode MODE]

With --port 0 a free port is taken; the port is written to --port-file once
the responder listens.
"""

import argparse
import datetime
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
PKI = os.path.join(os.path.dirname(HERE), "pki")
MAX_REQUEST = 65536

# serial (hex), status, revocation, subject: the index of `openssl ocsp`.
INDEX = [
    ("3001", "V", "", "/C=KD/CN=Ilsa Dravek/SN=Dravek/GN=Ilsa/serialNumber=87041200317"),
    ("3002", "V", "", "/C=KD/CN=Ilsa Dravek/SN=Dravek/GN=Ilsa/serialNumber=87041200317"),
    ("3091", "V", "", "/C=KD/CN=Ilsa Dravek/SN=Dravek/GN=Ilsa/serialNumber=87041200317"),
    ("3092", "V", "", "/C=KD/CN=Ilsa Dravek/SN=Dravek/GN=Ilsa/serialNumber=87041200317"),
    ("3101", "R", "260301120000Z,keyCompromise", "/CN=Toman Reskov"),
    ("3102", "V", "", "/CN=Toman Reskov"),
    ("3401", "V", "", "/C=KD/CN=Pavo Strenk"),
    ("3402", "V", "", "/C=KD/CN=Pavo Strenk"),
    ("3501", "V", "", "/C=KD/CN=Lena Kovarsk"),
    ("3502", "V", "", "/C=KD/CN=Lena Kovarsk"),
]


class Record:
    def __init__(self, path):
        self._file = open(path, "w", encoding="utf-8") if path else None
        self._lock = threading.Lock()

    def write(self, **event):
        if self._file:
            with self._lock:
                self._file.write(json.dumps(event) + "\n")
                self._file.flush()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_index(work):
    """INDEX as `openssl ocsp` reads it, in `work`; its path."""
    index = os.path.join(work, "index.txt")
    with open(index, "w", encoding="utf-8") as f:
        for serial, status, revoked, subject in INDEX:
            f.write("%s\t451231235959Z\t%s\t%s\tunknown\t%s\n" % (status, revoked, serial, subject))
    with open(index + ".attr", "w", encoding="utf-8") as f:
        f.write("unique_subject = no\n")
    return index


def start_openssl(work, signer, key):
    """`openssl ocsp` on a free port of its own; (process, port)."""
    index = write_index(work)
    port = free_port()
    # Ready once it says it waits for clients (a probing connection would
    # hold up its one-at-a-time loop).
    process = subprocess.Popen(
        ["openssl", "ocsp", "-port", str(port), "-index", index,
         "-CA", os.path.join(PKI, "ca", "card-ca.pem"),
         "-rsigner", signer, "-rkey", key, "-nmin", "60", "-ignore_err"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in process.stderr:
        if "waiting for OCSP client" in line:
            threading.Thread(target=lambda: process.stderr.read(), daemon=True).start()
            return process, port
    process.kill()
    raise SystemExit("openssl ocsp did not start")


def built_answer(request_der, stale):
    """A good answer to the request, signed by the delegated signer, made with
    the cryptography package: stale (nextUpdate passed, our nonce) or
    current with another nonce."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509 import ocsp

    request = ocsp.load_der_ocsp_request(request_der)
    issuer = x509.load_pem_x509_certificate(open(os.path.join(PKI, "ca", "card-ca.pem"), "rb").read())
    signer = x509.load_pem_x509_certificate(open(os.path.join(PKI, "ca", "ocsp-signer.pem"), "rb").read())
    key = serialization.load_pem_private_key(
        open(os.path.join(PKI, "ca", "ocsp-signer.key.pem"), "rb").read(), None)
    subject = None
    for person in sorted(os.listdir(os.path.join(PKI, "cards"))):
        for kind in ("auth", "sign"):
            cert = x509.load_pem_x509_certificate(
                open(os.path.join(PKI, "cards", person, kind + ".pem"), "rb").read())
            if cert.serial_number == request.serial_number:
                subject = cert
    if subject is None:
        # A dated card: same serial base, built from the request alone is not
        # possible with this builder; answer about Ilsa's committed one.
        raise ValueError("unknown serial %x" % request.serial_number)
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    if stale:
        this_update, next_update = now - datetime.timedelta(days=2), now - datetime.timedelta(days=1)
        nonce = request.extensions.get_extension_for_class(x509.OCSPNonce).value.nonce
    else:
        this_update, next_update = now, now + datetime.timedelta(hours=1)
        nonce = os.urandom(16)
    builder = (ocsp.OCSPResponseBuilder()
               .add_response(cert=subject, issuer=issuer, algorithm=hashes.SHA1(),
                             cert_status=ocsp.OCSPCertStatus.GOOD, this_update=this_update,
                             next_update=next_update, revocation_time=None, revocation_reason=None)
               .responder_id(ocsp.OCSPResponderEncoding.HASH, signer)
               .certificates([signer])
               .add_extension(x509.OCSPNonce(nonce), critical=False))
    return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)


def main():
    parser = argparse.ArgumentParser(description="OCSP responder of the testbed")
    parser.add_argument("--port", type=int, default=8790)
    parser.add_argument("--port-file")
    parser.add_argument("--record")
    parser.add_argument("--mode", default="real",
                        choices=["real", "unrelated", "stale", "wrong-nonce", "http500", "silent"])
    args = parser.parse_args()

    record = Record(args.record)
    work = tempfile.mkdtemp(prefix="ocsp-responder-")
    backend = None
    backend_port = None
    if args.mode == "real":
        backend, backend_port = start_openssl(work, os.path.join(PKI, "ca", "ocsp-signer.pem"),
                                              os.path.join(PKI, "ca", "ocsp-signer.key.pem"))
    elif args.mode == "unrelated":
        backend, backend_port = start_openssl(work, os.path.join(PKI, "rogue", "rogue-server.pem"),
                                              os.path.join(PKI, "rogue", "rogue-server.key.pem"))
    stop = threading.Event()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.0"

        def log_message(self, *unused):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(min(length, MAX_REQUEST))
            record.write(event="request", mode=args.mode, target=self.path,
                         content_type=self.headers.get("Content-Type"),
                         via=self.headers.get("Via"), size=len(body))
            if args.mode == "silent":
                stop.wait()
                return
            if args.mode == "http500":
                self.send_response(500)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if backend_port is not None:
                forwarded = urllib.request.Request(
                    "http://127.0.0.1:%d/" % backend_port, data=body,
                    headers={"Content-Type": "application/ocsp-request"})
                with urllib.request.urlopen(forwarded, timeout=10) as answer:
                    der = answer.read()
            else:
                der = built_answer(body, args.mode == "stale")
            self.send_response(200)
            self.send_header("Content-Type", "application/ocsp-response")
            self.send_header("Content-Length", str(len(der)))
            self.end_headers()
            self.wfile.write(der)

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", args.port), Handler)
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w", encoding="ascii") as f:
            f.write("%d\n" % server.server_address[1])
        os.replace(temporary, args.port_file)

    def end(*unused):
        stop.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    try:
        server.serve_forever()
    finally:
        if backend is not None:
            backend.terminate()
            backend.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
