"""openssl s_client with the card's key through the engine: a TLS 1.2 handshake with
client authentication against openssl s_server, which requires a certificate from the card CA."""

import os
import re
import socket
import subprocess
import tempfile
import time
import unittest

import eidkd_testbed as tb

SOURCE = os.environ["EIDKD_SOURCE_DIR"]
PREFIX = os.environ["EIDKD_PREFIX"]
MODULE = os.path.join(PREFIX, "lib", "eidkd-pkcs11.so")
ENGINE = os.path.join(PREFIX, "lib", "eidkd_engine.so")
PKI = os.path.join(SOURCE, "testbed", "pki")

CONFIG = """openssl_conf = conf
[conf]
engines = engines
[engines]
eidkd = eidkd
[eidkd]
engine_id = eidkd
dynamic_path = {engine}
MODULE_PATH = {module}
init = 1
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SClientTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.card = tb.VirtualCard("token-ilsa", 0)
        self.addCleanup(self.card.stop)
        listing = subprocess.run(["pkcs11-tool", "--module", MODULE, "-L"], capture_output=True,
                                 text=True).stdout
        m = re.search(r"^Slot \d+ \((0x[0-9a-f]+)\): %s" % re.escape(tb.READERS[0]["name"]),
                      listing, re.M)
        self.assertIsNotNone(m, listing)
        self.slot = int(m.group(1), 16)

    def server(self):
        ca = os.path.join(self.dir.name, "client-ca.pem")
        with open(ca, "wb") as out:
            for name in ("card-ca.pem", "root-ca.pem"):
                with open(os.path.join(PKI, "ca", name), "rb") as f:
                    out.write(f.read())
        port = free_port()
        proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", f"127.0.0.1:{port}",
             "-cert", os.path.join(PKI, "server", "server.pem"),
             "-key", os.path.join(PKI, "server", "server.key.pem"),
             "-CAfile", ca, "-Verify", "1", "-verify_return_error", "-auth_level", "0",
             "-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0", "-naccept", "1", "-www"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        line = proc.stdout.readline()
        deadline = time.time() + 10
        while "ACCEPT" not in line and time.time() < deadline:
            line = proc.stdout.readline()
        return port

    def client(self, port, key_label, pin):
        conf = os.path.join(self.dir.name, "openssl.cnf")
        with open(conf, "w") as f:
            f.write(CONFIG.format(engine=ENGINE, module=MODULE))
        env = dict(os.environ, OPENSSL_CONF=conf)
        return subprocess.run(
            ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-engine", "eidkd",
             "-keyform", "engine", "-key", f"slot_{self.slot}-label_{key_label}",
             "-pass", f"pass:{pin}",
             "-cert", os.path.join(PKI, "cards", "ilsa-dravek", "auth.pem"),
             "-CAfile", os.path.join(PKI, "ca", "server-ca.pem"), "-verify_return_error",
             "-tls1_2", "-cipher", "DEFAULT:@SECLEVEL=0", "-client_sigalgs",
             "RSA+SHA256:RSA+SHA384:RSA+SHA512", "-ign_eof"],
            input="GET / HTTP/1.0\r\n\r\n", capture_output=True, text=True, env=env, timeout=60)

    def test_handshake_with_client_authentication(self):
        result = self.client(self.server(), "Authentication Key", "1234")
        self.assertIn("Verify return code: 0", result.stdout, result.stderr)
        self.assertIn("Protocol  : TLSv1.2", result.stdout)
        self.assertIn("HTTP/1.0 200 ok", result.stdout)
        # The server saw the card holder's certificate.
        self.assertIn("Ilsa Dravek", result.stdout)

    def test_wrong_pin_gets_no_key(self):
        result = self.client(self.server(), "Authentication Key", "9999")
        self.assertNotEqual(result.returncode, 0)
        self.assertNotIn("HTTP/1.0 200 ok", result.stdout)


if __name__ == "__main__":
    unittest.main()
