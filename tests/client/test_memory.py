"""The CAN in the dialog's memory. The program runs on a heap that keeps what
is freed, so that a copy freed unwiped stays where the memory scan finds it.
One digit more than the field takes, typed or pasted, is refused, and while
the dialog is open the CAN lies only in locked memory (the field's own
buffer); OK sends the six digits that fit."""

import time
import unittest

import clientlib
import memscan


class CanInMemory(clientlib.CardInReader, unittest.TestCase):
    def test_one_digit_too_many_leaves_the_can_only_in_locked_memory(self):
        cases = [
            # what, typed, then pasted, the CAN the field keeps
            ("typed", "7308291", "", "730829"),
            ("pasted", "58361", "74", "583617"),
        ]
        for what, typed, pasted, can in cases:
            with self.subTest(what):
                dialog = clientlib.Dialog(self.reader, env=memscan.kept_heap_env())
                try:
                    dialog.type(typed)
                    if pasted:
                        owner = clientlib.ClipboardOwner(pasted)
                        try:
                            dialog.key("ctrl+v")
                            time.sleep(0.3)
                        finally:
                            owner.close()
                    time.sleep(0.3)
                    found = memscan.copies(dialog.client.pid, can)
                    print(f"{what}, dialog open: {found['copies']}", flush=True)
                    self.assertEqual(found["outside_secure"], 0, found["copies"])
                    self.assertGreater(found["utf8"], 0, "the scan finds the field's CAN")
                    dialog.key("Return")
                    self.assertTrue(dialog.server.wait_command(b"SET#"), "no SET after OK")
                    self.assertTrue(dialog.wait_exit())
                    self.assertEqual(dialog.set_cans(), [can])
                finally:
                    dialog.finish()


if __name__ == "__main__":
    unittest.main()
