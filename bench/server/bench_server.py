#!/usr/bin/python3
"""Figures for eidKdUIServer: cached PACE round trips (one connection per
request) from 1 and from 50 concurrent clients, beside the same exchange
against a trivial loopback server; and the server's resident memory and open
descriptors before and after 10,000 connections, 1,000 of them malformed.

Needs the PC/SC testbed (a card must stay in a reader for a CAN to stay
cached); it uses reader 1. Run as:

  /usr/bin/python3 bench/server/bench_server.py --server BUILD/stage/bin/eidKdUIServer
"""

import argparse
import multiprocessing as mp
import os
import socket
import selectors
import statistics
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
sys.path.insert(0, os.path.join(ROOT, "testbed", "pylib"))

import eidkd_testbed as tb  # noqa: E402
from serverlib import CMD, HELLO, RESP, Server, open_fds, resident_kib  # noqa: E402

READER = tb.READERS[1]["name"]
CAN = "123456"


def round_trip(port, request):
    """Connect, hellos, one command, its reply, close; returns the latency in seconds."""
    t0 = time.perf_counter()
    s = socket.create_connection(("127.0.0.1", port))
    try:
        s.sendall(HELLO)
        s.recv(4096)
        s.sendall(request)
        reply = s.recv(4096)
    finally:
        s.close()
    t1 = time.perf_counter()
    if not reply.startswith(RESP):
        raise RuntimeError(f"bad reply {reply!r}")
    return t1 - t0


def client_worker(port, request, count, start, out):
    start.wait()
    out.put([round_trip(port, request) for _ in range(count)])


def run_clients(port, request, clients, per_client):
    """Requests per second over the whole run, median and 99th percentile latency."""
    ctx = mp.get_context("fork")
    start = ctx.Event()
    out = ctx.Queue()
    procs = [ctx.Process(target=client_worker, args=(port, request, per_client, start, out))
             for _ in range(clients)]
    for p in procs:
        p.start()
    time.sleep(0.5)
    t0 = time.perf_counter()
    start.set()
    latencies = []
    for _ in procs:
        latencies.extend(out.get())
    elapsed = time.perf_counter() - t0
    for p in procs:
        p.join()
    latencies.sort()
    return len(latencies) / elapsed, statistics.median(latencies), latencies[int(len(latencies) * 0.99)]


def trivial_server(listener):
    """The same two exchanges with no work behind them: one process, one
    non-blocking event loop, so that it costs as little as a server can."""
    sel = selectors.DefaultSelector()
    listener.setblocking(False)
    sel.register(listener, selectors.EVENT_READ, None)
    state = {}
    while True:
        for key, _ in sel.select():
            if key.data is None:
                try:
                    conn, _ = listener.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                state[conn] = 0
                sel.register(conn, selectors.EVENT_READ, "conn")
                continue
            conn = key.fileobj
            try:
                data = conn.recv(4096)
            except (BlockingIOError, ConnectionError):
                data = b""
            if data and state[conn] == 0:
                conn.send(b"eidKDUI Server Hello v1.0")
                state[conn] = 1
            elif data and state[conn] == 1:
                conn.send(RESP + CAN.encode())
                state[conn] = 2
            elif not data:
                sel.unregister(conn)
                del state[conn]
                conn.close()


def start_trivial_server():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)  # the server's own backlog, so that both queue alike
    port = listener.getsockname()[1]
    proc = mp.get_context("fork").Process(target=trivial_server, args=(listener,), daemon=True)
    proc.start()
    listener.close()
    return proc, port


MALFORMED = [
    b"",                                  # connect and close
    HELLO[:19],                           # short hello
    b"x" * 5000,                          # 4096 bytes and more
    HELLO + b"\n" + CMD,                  # hello with trailing bytes, then nothing
    "eidKDUI Client Hello\xff\xfe".encode("latin-1"),
]


def malformed(port, i):
    s = socket.create_connection(("127.0.0.1", port))
    try:
        kind = i % 5
        if kind == 3:
            s.sendall(HELLO)
            s.recv(4096)
            s.sendall(CMD + b"#" * (i % 50))           # no field
        elif kind == 4:
            s.sendall(HELLO)
            s.recv(4096)
            s.sendall(CMD + bytes([0x80 + i % 100]) * 40)  # unknown, not UTF-8: then peer closes
        elif MALFORMED[kind]:
            s.sendall(MALFORMED[kind])
        s.settimeout(0.2)
        try:
            s.recv(4096)
        except OSError:
            pass
    finally:
        s.close()


def churn_worker(port, request, start_index, count, out):
    errors = 0
    for i in range(start_index, start_index + count):
        try:
            if i % 10 == 9:
                malformed(port, i)
            else:
                round_trip(port, request)
        except (OSError, RuntimeError):
            errors += 1
    out.put(errors)


def churn(port, request, total=10000, workers=20):
    ctx = mp.get_context("fork")
    out = ctx.Queue()
    per = total // workers
    procs = [ctx.Process(target=churn_worker, args=(port, request, w * per, per, out)) for w in range(workers)]
    for p in procs:
        p.start()
    errors = sum(out.get() for _ in procs)
    for p in procs:
        p.join()
    return errors


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", default=os.path.join(os.environ.get("EIDKD_PREFIX", ""), "bin", "eidKdUIServer"))
    ap.add_argument("--single", type=int, default=2000, help="requests from the single client")
    ap.add_argument("--per-client", type=int, default=100, help="requests from each of the 50 clients")
    args = ap.parse_args()

    card = tb.VirtualCard("contact", 1)
    server = Server(args.server)
    trivial, trivial_port = start_trivial_server()
    try:
        server.cache(READER, CAN)
        pace = CMD + f"PACE#{READER}#6#0".encode()
        assert server.pace(READER) == CAN, "the CAN is not served from the cache"
        time.sleep(0.5)
        rss0, fds0 = resident_kib(server.pid), open_fds(server.pid)

        print(f"eidKdUIServer {args.server}")
        print(f"{'run':44} {'req/s':>9} {'median ms':>10} {'p99 ms':>9}")
        for clients, per in ((1, args.single), (50, args.per_client)):
            for name, port in (("cached PACE", server.port), ("trivial loopback server", trivial_port)):
                rate, median, p99 = run_clients(port, pace, clients, per)
                print(f"{'%s, %d client(s)' % (name, clients):44} {rate:9.0f} {median * 1000:10.3f} {p99 * 1000:9.3f}")
        print("  (both listen with a backlog of 8: a burst that overflows it waits for the client's")
        print("   1 s SYN retransmission, which sets the 50-client p99 and rate)")

        # Two rounds: memory the first one leaves (thread stacks and malloc
        # arenas kept for reuse) must not grow again in the second.
        for round_ in (1, 2):
            errors = churn(server.port, pace)
            time.sleep(2)  # connection threads end after their peers close
            rss1, fds1 = resident_kib(server.pid), open_fds(server.pid)
            print(f"round {round_}: 10,000 connections (1,000 malformed), {errors} client-side errors")
            print(f"  resident memory: {rss0} KiB before round 1, {rss1} KiB after this round")
            print(f"  open descriptors: {fds0} before round 1, {fds1} after this round")
        still = server.pace(READER)
        print(f"  still serving the cached CAN afterwards: {still == CAN}")
    finally:
        trivial.kill()
        trivial.join()
        rc, took = server.stop()
        server.kill()
        card.stop()
    print(f"stopped with status {rc} in {took:.2f} s")


if __name__ == "__main__":
    main()
