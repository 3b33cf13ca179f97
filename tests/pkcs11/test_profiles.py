"""The committed token profiles load, and each private key belongs to the certificate
with the same CKA_ID (a key from another person's file would sign unverifiably)."""

import copy
import glob
import json
import importlib.util
import os
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import serialization

CARD = os.path.join(os.environ["EIDKD_SOURCE_DIR"], "testbed", "card")


def load(name):
    module_entry = importlib.util.spec_from_file_location(name, os.path.join(CARD, name + ".py"))
    module = importlib.util.module_from_spec(module_entry)
    module_entry.loader.exec_module(module)
    return module


vcard = load("vcard")


class ProfilesTest(unittest.TestCase):
    def test_token_profiles(self):
        paths = sorted(glob.glob(os.path.join(CARD, "profiles", "token-*.json")))
        self.assertTrue(paths)
        spki = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        for path in paths:
            with self.subTest(os.path.basename(path)):
                applet = vcard.Profile.load(path).token_spec
                self.assertEqual(len(applet.tokens), 2)
                for token in applet.tokens:
                    certs = {o.id: x509.load_der_x509_certificate(o.value)
                             for o in token.objects if o.key is None}
                    for key in (o for o in token.objects if o.key is not None):
                        self.assertIn(key.id, certs)
                        self.assertEqual(certs[key.id].public_key().public_bytes(*spki), key.value)

    def test_faults_are_named(self):
        with open(os.path.join(CARD, "profiles", "token-ilsa.json")) as f:
            good = json.load(f)

        def edited(path, value):
            data = copy.deepcopy(good)
            node = data
            for key in path[:-1]:
                node = node[key]
            node[path[-1]] = value
            return data

        cases = [
            (("token", "secrets", "puk"), None, "token.secrets.puk"),
            (("token", "tokens"), [], "a list of two tokens"),
            (("token", "tokens", 0, "label"), "x" * 33, "at most 32 bytes"),
            (("token", "tokens", 1, "objects", 0, "file"), "pki/none.der", "cannot read"),
            (("token", "failures"), {"C_Bogus": "CKR_GENERAL_ERROR"}, "unknown function C_Bogus"),
            (("token", "failures"), {"C_Login": "CKR_BOGUS"}, "unknown return value"),
            (("token", "pinpad"), [{"delay": 1}], "needs keys, cancel or not_supported"),
            (("token", "pinpad"), [{"keys": ["1234"], "delay": "soon"}], 'seconds from 0 to 30, or "go"'),
            (("contactless",), {"can": ""}, "contactless.can"),
        ]
        for path, value, message in cases:
            with self.subTest(message):
                with self.assertRaises(vcard.ProfileError) as ctx:
                    vcard.Profile(edited(path, value))
                self.assertIn(message, str(ctx.exception))


if __name__ == "__main__":
    unittest.main()
