"""The module asking the CAN request server for the CAN of a contactless card.

A scripted server on 127.0.0.1 plays eidKdUIServer: it publishes its port in
a private port file and answers PACE from a script, recording every message.
The module runs in a child process (ctypes), so that each case starts fresh.
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import eidkd_testbed as tb

HELLO = b"eidKDUI Client Hello"
SERVER_HELLO = b"eidKDUI Server Hello v1.0"
CMD = b"eidKDUI Client CMD: "
RESP = b"eidKDUI Server RESP: "

READER = tb.READERS[0]["name"]
MODULE = os.path.join(os.environ.get("EIDKD_PREFIX", ""), "lib", "eidkd-pkcs11.so")

# The child: initialise the module, find the reader's first slot, read its
# token information (which opens the card) and print the return value.
DRIVER = r"""
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
class FL(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte), ("f", ctypes.c_void_p * 68)]
pfl = ctypes.POINTER(FL)()
assert lib.C_GetFunctionList(ctypes.byref(pfl)) == 0
f = pfl.contents.f
RV = ctypes.c_ulong
def fn(i, *args):
    return ctypes.CFUNCTYPE(RV, *args)(f[i])
assert fn(0, ctypes.c_void_p)(None) == 0
n = ctypes.c_ulong(64)
slots = (ctypes.c_ulong * 64)()
assert fn(4, ctypes.c_ubyte, ctypes.c_void_p, ctypes.c_void_p)(0, slots, ctypes.byref(n)) == 0
slot = None
for i in range(n.value):
    info = ctypes.create_string_buffer(256)
    if fn(5, ctypes.c_ulong, ctypes.c_void_p)(slots[i], info) == 0:
        if info.raw[:64].rstrip(b" ").decode() == sys.argv[2][:64]:
            slot = slots[i]
            break
assert slot is not None
for _ in range(int(sys.argv[3])):
    info = ctypes.create_string_buffer(512)
    rv = fn(6, ctypes.c_ulong, ctypes.c_void_p)(slot, info)
    print(rv, info.raw[:32].rstrip(b" ").decode(errors="replace"), flush=True)
    if len(sys.argv) > 4:
        sys.stdin.readline()  # the test resets the card meanwhile
fn(1, ctypes.c_void_p)(None)
"""

CKR_OK = 0
CKR_FUNCTION_CANCELED = 0x50
CKR_TOKEN_NOT_RECOGNIZED = 0xE1


class ScriptedServer:
    """Answers PACE with the CANs of |answers| in turn (None: close without a reply)."""

    def __init__(self, answers, port_file):
        self.answers = list(answers)
        self.commands = []
        self.connections = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.port_file = port_file
        with open(port_file, "w") as f:
            f.write(str(self.port))
        self.stop = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        self.sock.settimeout(0.2)
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            with conn:
                conn.settimeout(10)
                try:
                    if not conn.recv(4096).startswith(HELLO):
                        continue
                    conn.sendall(SERVER_HELLO)
                    msg = conn.recv(4096)
                except OSError:
                    continue
                if not msg.startswith(CMD):
                    continue
                text = msg[len(CMD):].decode()
                self.commands.append(text)
                if text.startswith("PACE#"):
                    answer = self.answers.pop(0) if self.answers else None
                    if answer is not None:
                        conn.sendall(RESP + answer.encode())
                elif text.startswith("CACHE#"):
                    conn.sendall(RESP + b"OK")

    def close(self):
        self.stop = True
        self.sock.close()
        self.thread.join()


class CanRoadTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.card = tb.VirtualCard("token-contactless", 0)

    @classmethod
    def tearDownClass(cls):
        cls.card.stop()

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.port_file = os.path.join(self.dir.name, "port")
        # Every case starts with a card that has not seen PACE.
        self.card.remove()
        self.card.insert()

    def tearDown(self):
        self.dir.cleanup()

    def drive(self, port_file=None, reads=1, between=None, reader=READER):
        env = dict(os.environ, EIDKD_PORT_FILE=port_file or self.port_file)
        proc = subprocess.Popen([sys.executable, "-c", DRIVER, MODULE, reader, str(reads)]
                                + (["pause"] if between else []),
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        results = []
        for i in range(reads):
            line = proc.stdout.readline().split(" ", 1)
            results.append((int(line[0]), line[1].strip() if len(line) > 1 else ""))
            if between:
                between(i)
                proc.stdin.write("\n")
                proc.stdin.flush()
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 0)
        return results

    def paces(self):
        return [c for c in self.card.apdus() if c[0].startswith("80 86")]

    def test_answers_and_retries(self):
        cases = [
            # (server answers, expected rv, expected commands)
            (["123456"], CKR_OK, ["PACE#%s#6#0" % READER, "CACHE#%s#123456" % READER]),
            (["111111", "123456"], CKR_OK,
             ["PACE#%s#6#0" % READER, "PACE#%s#6#1" % READER, "CACHE#%s#123456" % READER]),
            (["111111", "222222", "333333", "123456"], CKR_TOKEN_NOT_RECOGNIZED,
             ["PACE#%s#6#%d" % (READER, i) for i in range(3)]),
            ([""], CKR_FUNCTION_CANCELED, ["PACE#%s#6#0" % READER]),
            ([None], CKR_TOKEN_NOT_RECOGNIZED, ["PACE#%s#6#0" % READER]),
        ]
        for answers, rv, commands in cases:
            with self.subTest(answers=answers):
                self.card.remove()
                self.card.insert()
                server = ScriptedServer(answers, self.port_file)
                try:
                    results = self.drive()
                finally:
                    server.close()
                self.assertEqual(results[0][0], rv)
                if rv == CKR_OK:
                    self.assertEqual(results[0][1], "Ilsa Dravek (Authentication)")
                self.assertEqual(server.commands, commands)

    def test_the_full_name_of_a_long_reader(self):
        # The slot description is cut to 64 bytes; the server gets the PC/SC name.
        long_reader = tb.READERS[2]["name"]
        self.assertGreater(len(long_reader), 64)
        card = tb.VirtualCard("token-contactless", 2)
        self.addCleanup(card.stop)
        server = ScriptedServer(["123456"], self.port_file)
        try:
            results = self.drive(reader=long_reader)
        finally:
            server.close()
        self.assertEqual(results[0][0], CKR_OK)
        self.assertEqual(server.commands,
                         ["PACE#%s#6#0" % long_reader, "CACHE#%s#123456" % long_reader])

    def test_a_reset_card_is_opened_again(self):
        server = ScriptedServer(["123456", "123456"], self.port_file)

        def reset(_):
            from smartcard.scard import (SCardConnect, SCardDisconnect, SCardEstablishContext,
                                         SCardReleaseContext, SCARD_PROTOCOL_T0,
                                         SCARD_PROTOCOL_T1, SCARD_RESET_CARD, SCARD_SCOPE_USER,
                                         SCARD_SHARE_SHARED)
            hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
            hr, h, _ = SCardConnect(ctx, READER, SCARD_SHARE_SHARED,
                                    SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)
            self.assertEqual(hr, 0)
            SCardDisconnect(h, SCARD_RESET_CARD)
            SCardReleaseContext(ctx)

        try:
            results = self.drive(reads=2, between=reset)
        finally:
            server.close()
        self.assertEqual([r[0] for r in results], [CKR_OK, CKR_OK])
        self.assertEqual([c.split("#")[0] for c in server.commands], ["PACE", "CACHE"] * 2)

    def test_untrusted_port_files_get_no_can(self):
        server = ScriptedServer(["123456"], self.port_file)
        link = os.path.join(self.dir.name, "link")
        os.symlink(self.port_file, link)
        directory = os.path.join(self.dir.name, "dir")
        os.mkdir(directory)
        idle = os.path.join(self.dir.name, "idle")
        with socket.socket() as s:  # a port nobody listens on
            s.bind(("127.0.0.1", 0))
            with open(idle, "w") as f:
                f.write(str(s.getsockname()[1]))
        garbage = os.path.join(self.dir.name, "garbage")
        with open(garbage, "w") as f:
            f.write("%d; rm -rf /" % server.port)
        files = {"symlink": link, "directory": directory, "no listener": idle,
                 "not a number": garbage, "missing": os.path.join(self.dir.name, "none")}
        if os.getuid() != 0:
            # A regular file of another account (root) naming a port we listen on.
            foreign = "/proc/sys/net/ipv4/ip_unprivileged_port_start"
            try:
                planted = socket.socket()
                planted.bind(("127.0.0.1", int(open(foreign).read())))
                planted.listen(1)
                files["file of another account"] = foreign
            except OSError:
                planted = None
        try:
            for name, path in files.items():
                with self.subTest(name):
                    self.card.clear_log()
                    results = self.drive(port_file=path)
                    self.assertEqual(results[0][0], CKR_TOKEN_NOT_RECOGNIZED)
                    self.assertEqual(self.paces(), [])
            self.assertEqual(server.connections, 0)
            if os.getuid() != 0 and planted is not None:
                planted.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    planted.accept()
        finally:
            server.close()
            if os.getuid() != 0 and planted is not None:
                planted.close()


if __name__ == "__main__":
    unittest.main()
