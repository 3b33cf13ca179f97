#!/usr/bin/python3
"""Scripted HTTP proxy of the testbed.

A proxy on the loopback (127.0.0.1, or ::1) that gives the answers a real proxy gives only on a bad
day: it reads one CONNECT request, answers it with the bytes it was given
(nothing at all, a short line, a malformed status line, a refusal with
headers), tunnels nothing, and writes what happened to a record file (JSON
lines). See README.md for the command line and the record.
"""

import argparse
import json
import os
import select
import signal
import socket
import sys
import time

MAX_REQUEST = 65536


class Record:
    """The record file, one JSON object per line, flushed after each."""

    def __init__(self, path):
        self._file = open(path, "w", encoding="utf-8") if path else None

    def write(self, **event):
        if self._file:
            self._file.write(json.dumps(event) + "\n")
            self._file.flush()


def write_port_file(path, port):
    temporary = path + ".tmp"
    with open(temporary, "w", encoding="ascii") as f:
        f.write("%d\n" % port)
    os.replace(temporary, path)


def read_request(conn, timeout):
    """The request up to its empty line; None when the client stops first."""
    data = b""
    deadline = time.monotonic() + timeout
    while b"\r\n\r\n" not in data and len(data) < MAX_REQUEST:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            return None
        chunk = conn.recv(4096)
        if not chunk:
            return None
        data += chunk
    return data


def wait_for_client_close(conn, seconds):
    """True when the client closes within `seconds` (bytes it sends count as
    data, not as a close)."""
    deadline = time.monotonic() + seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([conn], [], [], left)[0]:
            return False
        try:
            chunk = conn.recv(4096)
        except ConnectionResetError:
            return True
        if not chunk:
            return True


def serve(conn, args, record):
    request = read_request(conn, args.timeout)
    if request is None:
        record.write(event="no request")
        return
    lines = request.split(b"\r\n")
    record.write(event="request", line=lines[0].decode("latin-1"),
                 headers=[l.decode("latin-1") for l in lines[1:] if l])
    reply = args.reply.encode("latin-1").decode("unicode_escape").encode("latin-1")
    if reply:
        conn.sendall(reply)
    record.write(event="replied", bytes=len(reply))
    if reply and args.hold > 0:
        # A client that judged the reply closes the connection itself; one
        # that reads on would wait here until the hold is over.
        closed = wait_for_client_close(conn, args.hold)
        record.write(event="closed by client" if closed else "held until the end")
    else:
        record.write(event="closed by proxy")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reply", default="",
                        help="the answer to each CONNECT, with Python escapes (\\r\\n); "
                             "empty: close without a reply")
    parser.add_argument("--hold", type=float, default=0,
                        help="after a reply, keep the connection open for up to S seconds "
                             "or until the client closes it")
    parser.add_argument("--listen", choices=("127.0.0.1", "::1"), default="127.0.0.1",
                        help="the loopback address to listen on")
    parser.add_argument("--port", type=int, default=0, help="TCP port (0: a free one)")
    parser.add_argument("--port-file", help="write the port number here once listening")
    parser.add_argument("--record", help="the record file (JSON lines)")
    parser.add_argument("--connections", type=int, default=1,
                        help="connections to serve before exiting (0: until stopped)")
    parser.add_argument("--timeout", type=float, default=30,
                        help="seconds to wait for a client and for its request")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    record = Record(args.record)
    family = socket.AF_INET6 if args.listen == "::1" else socket.AF_INET
    listener = socket.socket(family, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen, args.port))
    listener.listen(4)
    port = listener.getsockname()[1]
    if args.port_file:
        write_port_file(args.port_file, port)
    print("listening on %s port %d" % (args.listen, port), flush=True)

    served = 0
    while args.connections == 0 or served < args.connections:
        if args.connections != 0 and not select.select([listener], [], [], args.timeout)[0]:
            record.write(event="no client")
            return 4
        conn, _ = listener.accept()
        with conn:
            record.write(event="accepted")
            serve(conn, args, record)
        served += 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
