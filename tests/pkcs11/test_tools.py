"""OpenSC's pkcs11-tool against the module: slots, objects, certificates, PINs, signing."""

import os
import re
import subprocess
import tempfile
import unittest

import eidkd_testbed as tb

SOURCE = os.environ["EIDKD_SOURCE_DIR"]
MODULE = os.path.join(os.environ["EIDKD_PREFIX"], "lib", "eidkd-pkcs11.so")
PKI = os.path.join(SOURCE, "testbed", "pki")


def tool(*args, check=True):
    proc = subprocess.run(["pkcs11-tool", "--module", MODULE, *args], capture_output=True,
                          text=True, timeout=60)
    if check and proc.returncode != 0:
        raise AssertionError(f"pkcs11-tool {' '.join(args)}: {proc.stdout}{proc.stderr}")
    return proc


def slot_of(reader):
    """Identifier of the reader's first slot, from the slot listing."""
    listing = tool("-L").stdout
    for m in re.finditer(r"^Slot \d+ \((0x[0-9a-f]+)\): (.*)$", listing, re.M):
        if reader.startswith(m.group(2).strip()):
            return int(m.group(1), 16)
    raise AssertionError(f"no slot for {reader}:\n{listing}")


class Pkcs11ToolTest(unittest.TestCase):
    def setUp(self):
        self.card = tb.VirtualCard("token-ilsa", 0)
        self.addCleanup(self.card.stop)
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.slot = slot_of(tb.READERS[0]["name"])

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_lists_slots_tokens_and_objects(self):
        listing = tool("-L").stdout
        self.assertIn("Ilsa Dravek (Authentication)", listing)
        self.assertIn("Ilsa Dravek (Signature PIN)", listing)
        self.assertRegex(listing, r"pin min/max\s*: 4/8")
        objects = tool("--slot", str(self.slot + 1), "-O").stdout
        self.assertIn("label:      Card CA", objects)
        self.assertIn("label:      Signature Certificate", objects)
        self.assertIn("Private Key Object; RSA", objects)

    def test_reads_certificates(self):
        for slot, obj_id, der in [(self.slot, "01", "cards/ilsa-dravek/auth.der"),
                                  (self.slot + 1, "02", "cards/ilsa-dravek/sign.der"),
                                  (self.slot + 1, "10", "ca/card-ca.der")]:
            with self.subTest(obj_id):
                out = self.path(f"cert-{obj_id}.der")
                tool("--slot", str(slot), "--read-object", "--type", "cert", "--id", obj_id,
                     "-o", out)
                with open(out, "rb") as a, open(os.path.join(PKI, der), "rb") as b:
                    self.assertEqual(a.read(), b.read())

    def test_signs_and_the_certificate_verifies(self):
        data = self.path("data")
        with open(data, "wb") as f:
            f.write(b"signed by pkcs11-tool")
        for slot, obj_id, pin, cert in [(self.slot, "01", "1234", "auth.pem"),
                                        (self.slot + 1, "02", "123456", "sign.pem")]:
            with self.subTest(obj_id):
                sig = self.path(f"sig-{obj_id}")
                tool("--slot", str(slot), "--login", "--pin", pin, "--sign", "-m",
                     "SHA256-RSA-PKCS", "--id", obj_id, "-i", data, "-o", sig)
                pub = subprocess.run(["openssl", "x509", "-in",
                                      os.path.join(PKI, "cards", "ilsa-dravek", cert),
                                      "-pubkey", "-noout"], capture_output=True, text=True).stdout
                pubfile = self.path("pub.pem")
                with open(pubfile, "w") as f:
                    f.write(pub)
                check = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pubfile,
                                        "-signature", sig, data], capture_output=True, text=True)
                self.assertIn("Verified OK", check.stdout)

    def test_pin_change_wrong_pin_and_unblock(self):
        slot = str(self.slot)
        wrong = tool("--slot", slot, "--login", "--pin", "0000", "-O", check=False)
        self.assertIn("CKR_PIN_INCORRECT", wrong.stdout + wrong.stderr)
        tool("--slot", slot, "--change-pin", "--pin", "1234", "--new-pin", "5678")
        old = tool("--slot", slot, "--login", "--pin", "1234", "-O", check=False)
        self.assertNotEqual(old.returncode, 0)
        tool("--slot", slot, "--login", "--pin", "5678", "-O")
        tool("--slot", slot, "--login", "--login-type", "so", "--so-pin", "12345678",
             "--init-pin", "--new-pin", "2468")
        tool("--slot", slot, "--login", "--pin", "2468", "-O")


if __name__ == "__main__":
    unittest.main()
