"""The services test server's TLS: who may connect, which versions, which chain."""

import hashlib
import socket
import ssl
import unittest

from server_harness import Server, client_context, connect, person, pki, read_der

QUIET = {"services": []}


class ClientCertificates(unittest.TestCase):
    CASES = [
        # name, (certificate, key) or None, the server's handshake error (None: accepted)
        ("RSA card holder", person("ilsa-dravek"), None),
        ("EC card holder", person("lena-kovarsk"), None),
        ("no client certificate", None, "peer did not return a certificate"),
        ("expired card holder", person("pavo-strenk"), "certificate has expired"),
        ("signature certificate (no digitalSignature)", person("ilsa-dravek", "sign"),
         "unsuitable certificate purpose"),
        ("card holder of the rogue root",
         (pki("rogue", "rogue-client.pem"), pki("rogue", "rogue-client.key.pem")),
         "unable to get local issuer certificate"),
        ("server certificate of the Server CA",
         (pki("server", "server.pem"), pki("server", "server.key.pem")),
         # the client sends the Server CA along, from its own trust store
         "self-signed certificate in certificate chain"),
    ]

    def test_only_valid_card_ca_clients_get_in(self):
        for name, credentials, error in self.CASES:
            accepted = error is None
            with self.subTest(name):
                server = Server(QUIET)
                self.addCleanup(server.close)
                context = client_context(*(credentials or (None, None)))
                try:
                    # Under TLS 1.2 the server judges the client certificate before it sends
                    # its Finished, so a refusal ends the client's handshake.
                    connect(server.port, context).close()
                    client_ok = True
                except (ssl.SSLError, OSError):
                    client_ok = False
                self.assertEqual(server.wait(), 0 if accepted else 3, server.stderr())
                handshake = server.events("handshake")[0]
                self.assertEqual(handshake["ok"], accepted, handshake)
                self.assertEqual(client_ok, accepted)
                # A refused certificate has been received all the same.
                self.assertEqual(handshake["client_certificate_presented"], credentials is not None)
                if not accepted:
                    self.assertIn(error, handshake["error"])
                if accepted:
                    self.assertEqual(handshake["version"], "TLSv1.2")
                    self.assertEqual(handshake["client_certificate_sha1"],
                                     hashlib.sha1(read_der(credentials[0][:-4] + ".der")).hexdigest())


class Versions(unittest.TestCase):
    def run_client(self, server_args, maximum, credentials=person("ilsa-dravek")):
        server = Server(QUIET, args=server_args)
        self.addCleanup(server.close)
        version = None
        try:
            sock = connect(server.port, client_context(*credentials, maximum=maximum))
            version = sock.version()
            sock.close()
        except (ssl.SSLError, OSError):
            pass
        status = server.wait()
        return version, status, server

    def test_default_server_speaks_tls12_even_to_a_tls13_client(self):
        version, status, server = self.run_client([], ssl.TLSVersion.TLSv1_3)
        self.assertEqual((version, status), ("TLSv1.2", 0))

    def test_tls13_only_server_refuses_a_tls12_client(self):
        version, status, server = self.run_client(["--tls", "1.3"], ssl.TLSVersion.TLSv1_2)
        self.assertIsNone(version)
        self.assertEqual(status, 3)
        self.assertFalse(server.events("handshake")[0]["ok"])

    def test_tls13_only_server_serves_a_tls13_client(self):
        version, status, server = self.run_client(["--tls", "1.3"], ssl.TLSVersion.TLSv1_3)
        self.assertEqual((version, status), ("TLSv1.3", 0))
        handshake = server.events("handshake")[0]
        self.assertEqual(handshake["version"], "TLSv1.3")
        self.assertTrue(handshake["client_certificate_presented"])


class ServerChain(unittest.TestCase):
    def test_normal_chain_verifies_with_the_two_anchors(self):
        server = Server(QUIET)
        self.addCleanup(server.close)
        sock = connect(server.port, client_context(*person("ilsa-dravek")))
        self.assertEqual(sock.getpeercert(binary_form=True), read_der(pki("server", "server.der")))
        sock.close()
        self.assertEqual(server.wait(), 0)

    def test_rogue_chain_fails_with_the_anchors_and_works_with_its_own_root(self):
        server = Server(QUIET, QUIET, args=["--chain", "rogue", "--connections", "2"])
        self.addCleanup(server.close)
        with self.assertRaises(ssl.SSLCertVerificationError):
            connect(server.port, client_context(*person("ilsa-dravek")))
        own = client_context(*person("ilsa-dravek"), anchors=[pki("rogue", "rogue-root.pem")])
        sock = connect(server.port, own)
        self.assertEqual(sock.getpeercert(binary_form=True), read_der(pki("rogue", "rogue-server.der")))
        sock.close()
        server.wait()
        # A client that refuses the server's chain sends no certificate of its own.
        self.assertEqual([(e["ok"], e["client_certificate_presented"])
                          for e in server.record() if e.get("event") == "handshake"],
                         [(False, False), (True, True)])

    def test_the_server_name_a_client_indicates_is_recorded(self):
        server = Server(QUIET, QUIET, args=["--connections", "2"])
        self.addCleanup(server.close)
        context = client_context(*person("ilsa-dravek"))
        connect(server.port, context, server_hostname="services.eid.kd").close()
        connect(server.port, context).close()
        self.assertEqual(server.wait(), 0)
        self.assertEqual([server.events("handshake", conn)[0]["server_name"] for conn in (0, 1)],
                         ["services.eid.kd", None])

    def test_given_port_is_used(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()
        server = Server(QUIET, args=["--port", str(port)])
        self.addCleanup(server.close)
        self.assertEqual(server.port, port)
        connect(port, client_context(*person("ilsa-dravek"))).close()
        self.assertEqual(server.wait(), 0)


if __name__ == "__main__":
    unittest.main()
