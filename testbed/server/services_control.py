"""Starting and stopping the services test server from tests and the demo.

    from services_control import ServicesServer

    with ServicesServer({"services": [...]}) as server:
        ...  # point CardDesk at 127.0.0.1:server.port
        status = server.wait()      # or server.stop() to end it early
        frames = server.received()

A scenario is given as a dict (written to a file in a private directory) or as
the path of a JSON file. See README.md beside this file for both formats.
"""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "services_server.py")
SCENARIOS = os.path.join(HERE, "scenarios")
PYTHON = "/usr/bin/python3"


class ServerError(Exception):
    pass


class ServicesServer:
    """One run of services_server.py on 127.0.0.1."""

    def __init__(self, *scenarios, args=(), timeout=30):
        self.dir = tempfile.mkdtemp(prefix="services-server-")
        self.port_file = os.path.join(self.dir, "port")
        self.record_path = os.path.join(self.dir, "record.jsonl")
        self.stderr_path = os.path.join(self.dir, "stderr")
        command = [PYTHON, SERVER, "--port-file", self.port_file, "--record", self.record_path,
                   "--timeout", str(timeout)]
        for index, scenario in enumerate(scenarios):
            if isinstance(scenario, dict):
                path = os.path.join(self.dir, "scenario-%d.json" % index)
                with open(path, "w", encoding="utf-8") as handle:
                    json.dump(scenario, handle)
            else:
                path = scenario if os.path.isabs(scenario) else os.path.join(SCENARIOS, scenario)
            command += ["--scenario", path]
        command += list(args)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err)
        self.port = self._wait_port()

    def _wait_port(self, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(self.port_file):
                with open(self.port_file) as handle:
                    return int(handle.read())
            if self.proc.poll() is not None:
                self.close()
                raise ServerError("server ended with %s: %s" % (self.proc.returncode, self.stderr()))
            time.sleep(0.02)
        self.close()
        raise ServerError("server did not publish its port")

    @property
    def address(self):
        """host:port, as "Services/ServerInfo" takes it."""
        return "127.0.0.1:%d" % self.port

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as handle:
            return handle.read()

    def wait(self, seconds=15):
        """Waits for the server to exit by itself; returns its exit status."""
        try:
            return self.proc.wait(seconds)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise ServerError("server did not exit within %s s" % seconds)

    def stop(self):
        """Ends the server now (SIGTERM); returns its exit status."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def record(self):
        """Every line of the record so far."""
        if not os.path.exists(self.record_path):
            return []
        with open(self.record_path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle if line.endswith("\n")]

    def received(self, conn=0):
        """The frames (and stray bytes) received on one connection."""
        return [e for e in self.record() if e.get("dir") == "in" and e.get("conn") == conn]

    def sent(self, conn=0):
        return [e for e in self.record() if e.get("dir") == "out" and e.get("conn") == conn]

    def events(self, name, conn=0):
        return [e for e in self.record() if e.get("event") == name and e.get("conn") == conn]

    def summary(self, conn=0):
        """The connection's summary line (written when the server exits)."""
        for entry in self.events("connection_end", conn):
            return entry
        raise ServerError("no summary for connection %d" % conn)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
