"""The committed test PKI: chains, subjects, key types, validity, anchors, fingerprints."""

import functools
import hashlib
import os
import re
import ssl
import subprocess
import unittest

from server_harness import PKI, pki

OPENSSL = "openssl"
ROOT, SERVER_CA, CARD_CA = pki("ca", "root-ca.pem"), pki("ca", "server-ca.pem"), pki("ca", "card-ca.pem")

CA_VALID = ("Jan  1 00:00:00 2015 GMT", "Dec 31 23:59:59 2045 GMT")
VALID = ("Jan  1 00:00:00 2025 GMT", "Dec 31 23:59:59 2045 GMT")
EXPIRED = ("Jan  1 00:00:00 2020 GMT", "Dec 31 23:59:59 2024 GMT")

PERSONS = [
    # directory, subject in certificate order, key, validity, serial number of auth (sign = +1)
    ("ilsa-dravek", "C=KD, CN=Ilsa Dravek, SN=Dravek, GN=Ilsa, serialNumber=87041200317",
     "RSA 2048", VALID, 0x3001),
    ("toman-reskov", "CN=Toman Reskov", "RSA 2048", VALID, 0x3101),
    ("vaskoril", "CN=Vaskoril", "RSA 2048", VALID, 0x3201),
    ("mira-hollvik", "C=KD, CN=Mira Höllvik, SN=Höllvik, GN=Mira", "RSA 2048", VALID, 0x3301),
    ("pavo-strenk", "C=KD, CN=Pavo Strenk, SN=Strenk, GN=Pavo, serialNumber=59110800924",
     "RSA 2048", EXPIRED, 0x3401),
    ("lena-kovarsk", "C=KD, CN=Lena Kovarsk, SN=Kovarsk, GN=Lena, serialNumber=92022900158",
     "EC prime256v1", VALID, 0x3501),
]


def openssl(*args, check=True):
    result = subprocess.run([OPENSSL, *args], capture_output=True, text=True, encoding="utf-8",
                            timeout=60)
    if check and result.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), result.stderr))
    return result


@functools.lru_cache(maxsize=None)
def info(path):
    """Names, dates, serial number, public key and text of a certificate, in one openssl run."""
    out = openssl("x509", "-in", path, "-noout", "-nameopt", "utf8,sep_comma_plus_space", "-subject",
                  "-issuer", "-startdate", "-enddate", "-serial", "-pubkey", "-text").stdout
    result = {}
    lines = out.splitlines(keepends=True)
    for line in lines[:5]:
        key, value = line.rstrip("\n").split("=", 1)
        result[key] = value
    body = "".join(lines[5:])
    end = body.index("-----END PUBLIC KEY-----\n") + len("-----END PUBLIC KEY-----\n")
    result["pubkey"], result["text"] = body[:end], body[end:]
    return result


def field(path, name):
    return info(path)[name]


def text(path):
    return info(path)["text"]


def key_type(path):
    body = text(path)
    if "id-ecPublicKey" in body:
        return "EC " + re.search(r"ASN1 OID: (\S+)", body).group(1)
    return "RSA " + re.search(r"Public-Key: \((\d+) bit\)", body).group(1)


def structure(path):
    """The text of a certificate without what depends on its key: key and signature bytes
    and key identifiers."""
    return [line for line in text(path).splitlines()
            if not re.fullmatch(r"\s+([0-9a-fA-F]{2}:)*[0-9a-fA-F]{2}:?", line)]


def verify(certificate, anchors, untrusted=(), purpose=None, attime=None):
    args = ["verify", "-auth_level", "0", "-x509_strict", "-show_chain", "-no-CApath"]
    for anchor in anchors:
        args += ["-CAfile", anchor]
    for intermediate in untrusted:
        args += ["-untrusted", intermediate]
    if purpose:
        args += ["-purpose", purpose]
    if attime:
        args += ["-attime", str(attime)]
    return openssl(*args, certificate, check=False)


def public_key_of_certificate(path):
    return info(path)["pubkey"]


def public_key_of_key(path, form="PEM"):
    return openssl("pkey", "-in", path, "-inform", form, "-pubout").stdout


def read(path):
    with open(path, "rb") as handle:
        return handle.read()


def der_of(pem):
    with open(pem, encoding="ascii") as handle:
        return ssl.PEM_cert_to_DER_cert(handle.read())


class Chains(unittest.TestCase):
    def test_chains_verify(self):
        cases = [
            # certificate, anchors, intermediates, purpose, top of the chain
            (pki("server", "server.pem"), [SERVER_CA], [], "sslserver", "Kaldor eID Services Server CA"),
            (CARD_CA, [ROOT], [], None, "Kaldor National Root CA"),
            (pki("rogue", "rogue-server.pem"), [pki("rogue", "rogue-root.pem")], [], "sslserver",
             "Rogue Test Root CA"),
            (pki("rogue", "rogue-client.pem"), [pki("rogue", "rogue-root.pem")], [], "sslclient",
             "Rogue Test Root CA"),
        ]
        for name, _, _, validity, _ in PERSONS:
            if validity == VALID:
                cases.append((pki("cards", name, "auth.pem"), [ROOT], [CARD_CA], "sslclient",
                              "Kaldor National Root CA"))
                cases.append((pki("cards", name, "sign.pem"), [ROOT], [CARD_CA], None,
                              "Kaldor National Root CA"))
        for certificate, anchors, untrusted, purpose, top in cases:
            with self.subTest(os.path.relpath(certificate, PKI)):
                result = verify(certificate, anchors, untrusted, purpose)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                last = result.stdout.strip().splitlines()[-1]
                self.assertIn("CN = " + top, last)
                self.assertNotIn("(untrusted)", last)

    def test_chains_that_must_not_verify(self):
        cases = [
            # certificate, anchors, intermediates, purpose, error
            ("server certificate under the root", pki("server", "server.pem"), [ROOT], [], None,
             "unable to get local issuer certificate"),
            ("rogue server under our anchors", pki("rogue", "rogue-server.pem"), [SERVER_CA, ROOT], [],
             None, "unable to get local issuer certificate"),
            ("card certificate under the Server CA", pki("cards", "ilsa-dravek", "auth.pem"),
             [SERVER_CA], [CARD_CA], None, "unable to get local issuer certificate"),
            ("expired person", pki("cards", "pavo-strenk", "auth.pem"), [ROOT], [CARD_CA], None,
             "certificate has expired"),
            ("signature certificate for TLS", pki("cards", "ilsa-dravek", "sign.pem"), [ROOT],
             [CARD_CA], "sslclient", "unsuitable certificate purpose"),
        ]
        for name, certificate, anchors, untrusted, purpose, error in cases:
            with self.subTest(name):
                result = verify(certificate, anchors, untrusted, purpose)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(error, result.stdout + result.stderr)

    def test_expired_person_was_valid_in_its_time(self):
        mid_2023 = 1688169600
        for token in ("auth", "sign"):
            result = verify(pki("cards", "pavo-strenk", token + ".pem"), [ROOT], [CARD_CA],
                            attime=mid_2023)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class Anchors(unittest.TestCase):
    CASES = [
        # file, subject, key, DER size
        ("root-ca", "C=KD, O=Republic of Kaldor, CN=Kaldor National Root CA", "RSA 4096", 1508),
        ("server-ca", "C=KD, O=Kaldor eID, CN=Kaldor eID Services Server CA", "RSA 1024", 776),
    ]

    def test_self_signed_sha1_anchors_of_the_given_size(self):
        for name, subject, key, size in self.CASES:
            with self.subTest(name):
                pem, der = pki("ca", name + ".pem"), pki("ca", name + ".der")
                self.assertEqual(field(pem, "subject"), subject)
                self.assertEqual(field(pem, "issuer"), subject)
                self.assertEqual(key_type(pem), key)
                body = text(pem)
                self.assertEqual(body.count("Signature Algorithm: sha1WithRSAEncryption"), 2)
                self.assertRegex(body, r"Basic Constraints: critical\s+CA:TRUE")
                self.assertEqual((field(pem, "notBefore"), field(pem, "notAfter")), CA_VALID)
                self.assertEqual(read(der), der_of(pem))
                self.assertEqual(len(read(der)), size)
                result = openssl("verify", "-auth_level", "0", "-check_ss_sig", "-no-CApath",
                                 "-CAfile", pem, pem, check=False)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(public_key_of_certificate(pem),
                                 public_key_of_key(pki("ca", name + ".key.pem")))

    def test_card_ca(self):
        self.assertEqual(field(CARD_CA, "subject"),
                         "C=KD, O=Republic of Kaldor, OU=Varnholt Registry Office, CN=Kaldor eID Card CA")
        self.assertRegex(text(CARD_CA), r"Basic Constraints: critical\s+CA:TRUE, pathlen:0")
        self.assertEqual((field(CARD_CA, "notBefore"), field(CARD_CA, "notAfter")), CA_VALID)
        self.assertEqual(read(pki("ca", "card-ca.der")), der_of(CARD_CA))
        self.assertEqual(public_key_of_certificate(CARD_CA),
                         public_key_of_key(pki("ca", "card-ca.key.pem")))


class ServerCertificates(unittest.TestCase):
    def test_server_certificates(self):
        for pem, issuer in [(pki("server", "server.pem"), "Kaldor eID Services Server CA"),
                            (pki("rogue", "rogue-server.pem"), "Rogue Test Root CA")]:
            with self.subTest(os.path.basename(pem)):
                body = text(pem)
                self.assertIn("DNS:localhost, IP Address:127.0.0.1", body)
                self.assertIn("TLS Web Server Authentication", body)
                self.assertTrue(field(pem, "issuer").endswith("CN=" + issuer))
                self.assertEqual(key_type(pem), "RSA 2048")
                self.assertEqual(public_key_of_certificate(pem), public_key_of_key(pem[:-4] + ".key.pem"))
                self.assertEqual(read(pem[:-4] + ".der"), der_of(pem))
        chain = read(pki("server", "server-chain.pem"))
        self.assertEqual(chain, read(pki("server", "server.pem")) + read(SERVER_CA))

    def test_readme_fingerprints(self):
        with open(os.path.join(PKI, "README.md"), encoding="utf-8") as handle:
            readme = handle.read()
        listed = dict(re.findall(r"^\| (\S+\.pem) \| `([0-9A-F]{40})` \|$", readme, re.M))
        self.assertEqual(listed, {
            "server/server.pem": hashlib.sha1(read(pki("server", "server.der"))).hexdigest().upper(),
            "rogue/rogue-server.pem":
                hashlib.sha1(read(pki("rogue", "rogue-server.der"))).hexdigest().upper(),
        })


class CardHolders(unittest.TestCase):
    def test_persons(self):
        for name, subject, key, validity, serial in PERSONS:
            for token, number in (("auth", serial), ("sign", serial + 1)):
                with self.subTest("%s/%s" % (name, token)):
                    pem = pki("cards", name, token + ".pem")
                    self.assertEqual(field(pem, "subject"), subject)
                    self.assertEqual(field(pem, "issuer"),
                                     "C=KD, O=Republic of Kaldor, OU=Varnholt Registry Office, "
                                     "CN=Kaldor eID Card CA")
                    self.assertEqual((field(pem, "notBefore"), field(pem, "notAfter")), validity)
                    self.assertEqual(int(field(pem, "serial"), 16), number)
                    self.assertEqual(key_type(pem), key)
                    body = text(pem)
                    self.assertRegex(body, r"Basic Constraints: critical\s+CA:FALSE")
                    if token == "auth":
                        self.assertIn("Digital Signature", body)
                        self.assertIn("TLS Web Client Authentication", body)
                    else:
                        self.assertRegex(body, r"Key Usage: critical\s+Non Repudiation\n")
                    self.assertEqual(read(pem[:-4] + ".der"), der_of(pem))
                    key_pem, key_der = pki("cards", name, token + ".key.pem"), pki("cards", name, token + ".key.der")
                    self.assertTrue(read(key_pem).startswith(b"-----BEGIN PRIVATE KEY-----"))
                    self.assertEqual(public_key_of_certificate(pem), public_key_of_key(key_pem))
                    self.assertEqual(public_key_of_key(key_der, "DER"), public_key_of_key(key_pem))

    def test_auth_and_sign_keys_differ(self):
        for name, *_ in PERSONS:
            with self.subTest(name):
                self.assertNotEqual(public_key_of_key(pki("cards", name, "auth.key.pem")),
                                    public_key_of_key(pki("cards", name, "sign.key.pem")))


if __name__ == "__main__":
    unittest.main()
