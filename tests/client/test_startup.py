"""Start-up: command lines the program refuses end it without a window and
without contacting the server; the long option forms work; a second copy for
the same user ends at once and leaves the first alone."""

import time
import unittest

import clientlib



class StartUp(clientlib.CardInReader, unittest.TestCase):
    def assert_ends_silently(self, client, server, x):
        """Ends within 10 s, never maps a window, never connects."""
        deadline = time.time() + 10
        windows = []
        while client.proc.poll() is None and time.time() < deadline:
            windows += x.windows(client.pid)
            time.sleep(0.05)
        self.assertIsNotNone(client.proc.poll(), "still running")
        self.assertEqual(windows, [])
        time.sleep(0.2)
        self.assertEqual(server.connections, 0)

    def test_refused_command_lines(self):
        server = clientlib.FakeServer()
        self.addCleanup(server.close)
        port = str(server.port)
        r = self.reader
        cases = [
            [],
            ["-r", r],                        # no port
            ["-p", port],                     # no reader
            ["-p", "0", "-r", r],
            ["-p", "-5", "-r", r],
            ["-p", "65536", "-r", r],
            ["-p", str(server.port + 65536), "-r", r],  # would wrap to the server's port
            ["-p", "abc", "-r", r],
            ["-p", port, "-r", ""],
            ["-p", port, "-r", r, "-c", "many"],
            ["-p", port, "-r", r, "--verbose"],
            ["-p", port, "-r", r, "extra"],
            ["/p", port, "/r", r],           # only "-" starts an option
        ]
        x = clientlib.X11()
        self.addCleanup(x.close)
        for args in cases:
            with self.subTest(args=args):
                client = clientlib.Client(args)
                try:
                    self.assert_ends_silently(client, server, x)
                finally:
                    client.stop()

    def test_missing_option_prints_the_usage(self):
        client = clientlib.Client(["-r", self.reader])
        try:
            self.assertIsNotNone(client.wait(10))
            output = client.output()
            for text in ("UI Server Port", "Smart Card Reader Name", "Operation Retry counter"):
                self.assertIn(text, output)
        finally:
            client.stop()

    def test_long_options(self):
        server = clientlib.FakeServer()
        self.addCleanup(server.close)
        client = clientlib.Client([f"--port={server.port}", "--reader", self.reader,
                                   "--counter", "2"])
        self.addCleanup(client.stop)
        self.assertTrue(server.wait_command(b"UISTARTED"), client.output())

    def test_second_instance_does_nothing(self):
        first = clientlib.Dialog(self.reader)
        self.addCleanup(first.finish)
        second_server = clientlib.FakeServer()
        self.addCleanup(second_server.close)
        second = clientlib.Client(["-p", str(second_server.port), "-r", self.reader],
                                  home=first.client.home)
        try:
            self.assert_ends_silently(second, second_server, first.x)
        finally:
            second.stop()
        # The first copy is untouched and still answers the user.
        self.assertTrue(first.running())
        first.type("123456")
        first.key("Return")
        self.assertTrue(first.wait_exit())
        self.assertEqual(first.set_cans(), ["123456"])

    def test_another_home_is_another_instance(self):
        first = clientlib.Dialog(self.reader)
        self.addCleanup(first.finish)
        second = clientlib.Dialog(self.reader)
        self.addCleanup(second.finish)
        self.assertTrue(first.running() and second.running())


if __name__ == "__main__":
    unittest.main()
