"""make-pki.sh still makes what is committed."""

import os
import subprocess
import tempfile
import unittest

from server_harness import PKI
from test_pki import der_of, structure


class Script(unittest.TestCase):
    def test_script_makes_the_same_structure(self):
        """A fresh run gives the same files, names, serial numbers, dates, key types and
        extensions, and certificates of the same sizes."""
        with tempfile.TemporaryDirectory() as out:
            result = subprocess.run(["bash", os.path.join(PKI, "make-pki.sh"), out],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)

            def files(top):
                found = set()
                for directory in ("ca", "server", "cards", "rogue"):
                    for root, _, names in os.walk(os.path.join(top, directory)):
                        found |= {os.path.relpath(os.path.join(root, n), top) for n in names}
                return found

            committed = files(PKI)
            self.assertEqual(files(out), committed)
            for path in sorted(p for p in committed if p.endswith(".pem") and ".key." not in p
                               and not p.endswith("chain.pem")):
                with self.subTest(path):
                    old, new = os.path.join(PKI, path), os.path.join(out, path)
                    self.assertEqual(structure(new), structure(old))
                    self.assertEqual(len(der_of(new)), len(der_of(old)))


if __name__ == "__main__":
    unittest.main()
