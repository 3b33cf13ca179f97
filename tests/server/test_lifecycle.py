"""Process life cycle of eidKdUIServer: the published port, the stop signals,
and the port and trace files, which must not be redirected through links
(files of another user: test_crossuser.py)."""

import os
import resource
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import serverlib
from serverlib import (CMD, HELLO, RESP, SERVER_HELLO, Server, install_standin, is_closed, is_open,
                       kill_standins, standin_runs, variant_trace, wait_for)


class InstalledServerTest(unittest.TestCase):
    def setUp(self):
        # A port file left by another user would (rightly) not be written.
        if os.path.lexists(serverlib.PORT_FILE):
            os.unlink(serverlib.PORT_FILE)

    def test_port_file_holds_the_listening_port_and_no_trace_is_written(self):
        trace = os.environ["EIDKD_TRACE_FILE"]
        if os.path.lexists(trace):
            os.unlink(trace)
        with open(serverlib.PORT_FILE, "w") as f:
            f.write("123456789\n")  # longer old content must not survive
        with Server() as server:
            # Written just after the server starts listening, which is when
            # Server() sees it up: wait for it, then it must be the port alone.
            def port_file():
                with open(serverlib.PORT_FILE, "rb") as f:
                    return f.read()
            expected = str(server.port).encode()
            wait_for(lambda: port_file() == expected, 5)
            self.assertEqual(port_file(), expected)
            self.assertEqual(server.command("CACHE#r#1"), RESP + b"OK")
        self.assertFalse(os.path.lexists(trace))

    def test_stop_signals(self):
        for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal.Signals(signum).name):
                server = Server()
                try:
                    # A connection left open does not hold the stop up.
                    idle = server.hello()
                    t0 = time.monotonic()
                    server.signal(signum)
                    rc = server.proc.wait(5)
                    self.assertLess(time.monotonic() - t0, 1.5)
                    self.assertEqual(rc, 0)
                    idle.close()
                    with open(serverlib.PORT_FILE) as f:
                        self.assertEqual(f.read(), str(server.port))
                finally:
                    server.kill()


class FileSafetyTest(unittest.TestCase):
    """The test build, whose port and trace files lie in the build tree."""

    def setUp(self):
        serverlib.reset_variant_files()
        self.tmp = tempfile.mkdtemp(prefix="uiserver-")

    def tearDown(self):
        serverlib.reset_variant_files()
        for name in os.listdir(self.tmp):
            os.unlink(os.path.join(self.tmp, name))
        os.rmdir(self.tmp)

    def run_server_checks(self, port_written, trace_written):
        with Server(serverlib.VARIANT) as server:
            self.assertEqual(server.command("CACHE#r#1"), RESP + b"OK")
            port = server.port
        if port_written:
            with open(serverlib.VARIANT_PORT_FILE) as f:
                self.assertEqual(f.read(), str(port))
        trace = serverlib.variant_trace() if trace_written else ""
        if trace_written:
            self.assertIn("Starting server ...", trace)
            self.assertIn(f"Server socket created at port {port}. Starting server thread ...", trace)
        return trace

    def test_files_written_normally(self):
        trace = self.run_server_checks(port_written=True, trace_written=True)
        self.assertIn("Stopping server ...", trace)
        self.assertNotIn("Couldn't open port file", trace)
        mode = os.stat(serverlib.VARIANT_PORT_FILE).st_mode
        self.assertTrue(stat.S_ISREG(mode))

    def test_symlink_at_port_file_is_not_followed(self):
        target = os.path.join(self.tmp, "victim")
        with open(target, "w") as f:
            f.write("precious")
        os.symlink(target, serverlib.VARIANT_PORT_FILE)
        trace = self.run_server_checks(port_written=False, trace_written=True)
        self.assertIn("Couldn't open port file", trace)
        with open(target) as f:
            self.assertEqual(f.read(), "precious")
        self.assertTrue(os.path.islink(serverlib.VARIANT_PORT_FILE))

    def test_hard_link_is_not_written(self):
        # A second name of a file elsewhere: writing through it would change
        # that file (a link must lie on the same file system as its target).
        for name in ("port file", "trace file"):
            with self.subTest(name):
                serverlib.reset_variant_files()
                path = serverlib.VARIANT_PORT_FILE if name == "port file" else serverlib.VARIANT_TRACE_FILE
                target = os.path.join(os.path.dirname(path), "linked-victim")
                with open(target, "w") as f:
                    f.write("precious")
                try:
                    os.link(target, path)
                    trace = self.run_server_checks(port_written=name != "port file",
                                                   trace_written=name != "trace file")
                    if name == "port file":
                        self.assertIn("Couldn't open port file", trace)
                    with open(target) as f:
                        self.assertEqual(f.read(), "precious")
                finally:
                    os.unlink(target)

    def test_dangling_symlink_at_port_file_creates_nothing(self):
        target = os.path.join(self.tmp, "created-by-link")
        os.symlink(target, serverlib.VARIANT_PORT_FILE)
        self.run_server_checks(port_written=False, trace_written=True)
        self.assertFalse(os.path.exists(target))

    def test_fifo_at_port_file_does_not_block_the_start(self):
        os.mkfifo(serverlib.VARIANT_PORT_FILE)
        trace = self.run_server_checks(port_written=False, trace_written=True)
        self.assertIn("Couldn't open port file", trace)

    def test_symlink_at_trace_file_is_not_followed(self):
        target = os.path.join(self.tmp, "victim")
        with open(target, "w") as f:
            f.write("precious")
        os.symlink(target, serverlib.VARIANT_TRACE_FILE)
        self.run_server_checks(port_written=True, trace_written=False)
        with open(target) as f:
            self.assertEqual(f.read(), "precious")


class StartAndResourcesTest(unittest.TestCase):
    """A start that fails, and running out of descriptors (the test build,
    whose trace tells what failed)."""

    def setUp(self):
        serverlib.reset_variant_files()

    def tearDown(self):
        serverlib.reset_variant_files()

    def test_exit_status_when_it_cannot_listen(self):
        # In a network namespace of its own whose only ephemeral port is
        # taken, the server's bind to a free port fails.
        script = (
            "import socket, subprocess, sys\n"
            "with open('/proc/sys/net/ipv4/ip_local_port_range', 'w') as f:\n"
            "    f.write('40000 40000')\n"
            "holder = socket.socket()\n"
            "holder.bind(('127.0.0.1', 40000))\n"
            "sys.exit(subprocess.run([sys.argv[1]], timeout=20).returncode)\n")
        out = subprocess.run(["unshare", "--user", "--map-root-user", "--net", sys.executable, "-c", script,
                              serverlib.VARIANT], capture_output=True, text=True, timeout=60)
        self.assertIn("An error occurred! Full error message : Address already in use", variant_trace(),
                      out.stderr)
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertFalse(os.path.lexists(serverlib.VARIANT_PORT_FILE))

    def test_accepting_goes_on_after_running_out_of_descriptors(self):
        server = Server(serverlib.VARIANT)
        flood = []
        try:
            # Idle connections of our own user hold a descriptor each.
            flood = [server.hello() for _ in range(8)]
            self.assertTrue(wait_for(lambda: serverlib.open_fds(server.pid) >= 4 + len(flood)))
            time.sleep(0.3)  # the threads have traced their hellos
            # A new descriptor takes the lowest free number, and the limit
            # caps the numbers: set to the lowest number the server does not
            # hold, it makes accepting the next connection fail, whatever
            # holes the runtime of this build leaves above it. (A thread
            # blocked in accept has already taken the number it will return;
            # stopping and continuing the process makes it start over.)
            held = {int(fd) for fd in os.listdir(f"/proc/{server.pid}/fd")}
            lowest_free = next(n for n in range(len(held) + 1) if n not in held)
            self.assertGreaterEqual(lowest_free, 3 + len(flood))
            resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (lowest_free, lowest_free))
            server.signal(signal.SIGSTOP)
            self.assertTrue(wait_for(lambda: serverlib.process_state(server.pid) == "T"))
            server.signal(signal.SIGCONT)
            waiting = server.connect()
            flood.append(waiting)
            waiting.sendall(HELLO)
            self.assertTrue(is_open(waiting, 0.5))
            # Once the idle connections end, the waiting one and new ones are served.
            for s in flood[:-1]:
                s.close()
            waiting.settimeout(5)
            try:
                answer = waiting.recv(4096)
            except OSError as e:
                answer = repr(e)
            self.assertEqual(answer, SERVER_HELLO, "the server no longer accepts connections")
            self.assertEqual(server.command("CACHE#r#1", timeout=5), RESP + b"OK")
        finally:
            for s in flood:
                s.close()
            rc, _ = server.stop()
            server.kill()
        self.assertEqual(rc, 0)


class StopDuringRequestTest(unittest.TestCase):
    def setUp(self):
        serverlib.reset_variant_files()
        self.flag = os.path.join(serverlib.VARIANT_ROOT, "prefix", "never")

    def tearDown(self):
        kill_standins()

    def test_stop_while_a_request_waits_for_the_dialog(self):
        # The request holds the cache lock while it waits. The stop must not
        # wait for it: neither while the dialog is open (it connects and never
        # answers) nor after a dialog that ended without announcing itself
        # (the request then waits up to 5 seconds for the announcement).
        cases = [
            ("dialog open", [["connect"], ["uistarted"], ["mark", "up"], ["wait_file", self.flag]],
             lambda: any("mark" in r for r in standin_runs())),
            ("dialog ended without connecting", [],
             lambda: "End ExecuteUiProcess() for reader : Some Reader" in variant_trace()),
        ]
        for name, steps, request_waits in cases:
            with self.subTest(name):
                serverlib.reset_variant_files()
                install_standin(steps)
                server = Server(serverlib.VARIANT)
                try:
                    pace = server.hello()
                    pace.sendall(serverlib.CMD + b"PACE#Some Reader#6#0")
                    self.assertTrue(wait_for(request_waits, 10))
                    rc, took = server.stop()
                    self.assertEqual(rc, 0)
                    self.assertLess(took, 1.5)
                    pace.close()
                finally:
                    server.kill()
                    kill_standins()

    def test_request_waiting_at_the_stop_starts_no_dialog(self):
        # A second request waits for the first one's dialog; the stop ends
        # the first, and the second must not start a dialog any more.
        install_standin([["connect"], ["uistarted"], ["mark", "up"], ["wait_file", self.flag]])
        server = Server(serverlib.VARIANT)
        try:
            first = server.hello()
            first.sendall(CMD + b"PACE#Reader A#6#0")
            self.assertTrue(wait_for(lambda: any("mark" in r for r in standin_runs()), 10))
            second = server.hello()
            second.sendall(CMD + b"PACE#Reader B#6#0")
            self.assertTrue(wait_for(lambda: '  -- PACE command for reader "Reader B"' in variant_trace()))
            time.sleep(0.3)  # waiting for the request lock
            rc, _ = server.stop()
            self.assertEqual(rc, 0)
            self.assertTrue(is_closed(second), "the waiting request was answered")
            time.sleep(1)  # a dialog started at the stop would have logged its start by now
            self.assertEqual([r["argv"][3] for r in standin_runs()], ["Reader A"])
            self.assertNotIn("Start ExecuteUiProcess() for reader : Reader B", variant_trace())
            first.close()
            second.close()
        finally:
            server.kill()


if __name__ == "__main__":
    unittest.main()
