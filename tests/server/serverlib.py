"""Helpers for the black-box tests of eidKdUIServer: start and stop a server,
find its port, speak its protocol, and drive the scripted dialog stand-in."""

import json
import os
import shutil
import signal
import socket
import subprocess
import time

import crossuser

HERE = os.path.dirname(os.path.abspath(__file__))

# The installed server and the port file compiled into it.
PREFIX = os.environ.get("EIDKD_PREFIX", "")
PORT_FILE = os.environ.get("EIDKD_PORT_FILE", "")
INSTALLED = os.path.join(PREFIX, "bin", "eidKdUIServer")

# The test build: same source, paths inside the build tree, trace switched on.
VARIANT = os.environ.get("UISERVER_VARIANT", "")
VARIANT_ROOT = os.environ.get("UISERVER_VARIANT_ROOT", "")
VARIANT_PORT_FILE = os.path.join(VARIANT_ROOT, "run", ".eidKdUI.port")
VARIANT_TRACE_FILE = os.path.join(VARIANT_ROOT, "run", "eidKdUiServer.log")
STANDIN_BIN = os.path.join(VARIANT_ROOT, "prefix", "bin", "eidKdUIClient")
STANDIN_CONTROL = os.path.join(VARIANT_ROOT, "prefix", "standin.json")
STANDIN_LOG = os.path.join(VARIANT_ROOT, "prefix", "standin.log")

HELLO = b"eidKDUI Client Hello"
SERVER_HELLO = b"eidKDUI Server Hello v1.0"
CMD = b"eidKDUI Client CMD: "
RESP = b"eidKDUI Server RESP: "


def listening_port(pid):
    """The TCP port the process listens on, from its descriptors and /proc/net/tcp."""
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        return None
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            cols = line.split()
            if cols[3] == "0A" and cols[9] in inodes:
                return int(cols[1].split(":")[1], 16)
    return None


def process_state(pid):
    """The one-letter state of a process ("T" when stopped)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Server:
    """One server process; `port` is the port it listens on. With `user`
    (cross-user tests, run by root) it runs as that user through runuser, and
    `pid` is the server's own process, not runuser's; `env` adds to the
    environment of a server of the own user."""

    def __init__(self, binary=None, wait_port=True, user=None, env=None):
        self.binary = binary or INSTALLED
        io = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if user:
            self.proc = crossuser.popen_as(user, [self.binary], **io)
        else:
            environment = dict(os.environ, **env) if env else None
            self.proc = subprocess.Popen([self.binary], env=environment, **io)
        self.user = user
        self._pid = None if user else self.proc.pid
        self.port = None
        if wait_port:
            deadline = time.time() + 10
            while self.port is None:
                if self.proc.poll() is not None:
                    raise RuntimeError(f"server ended at start with status {self.proc.returncode}")
                if time.time() > deadline:
                    self.kill()
                    raise RuntimeError("server did not listen within 10 s")
                if self.pid is not None:
                    self.port = listening_port(self.pid)
                if self.port is None:
                    time.sleep(0.02)

    @property
    def pid(self):
        if self._pid is None:
            self._pid = crossuser.program_pid(self.proc.pid)
        return self._pid

    def signal(self, signum):
        if self.user:
            os.kill(self.pid, signum)
        else:
            self.proc.send_signal(signum)

    def stop(self, timeout=5):
        """SIGTERM and wait; returns the exit status and the time it took."""
        if self.proc.poll() is not None:
            return self.proc.returncode, 0.0
        t0 = time.monotonic()
        self.signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise
        return rc, time.monotonic() - t0

    def kill(self):
        if self.proc.poll() is None:
            if self.user and self.pid is not None:
                os.kill(self.pid, signal.SIGKILL)
            self.proc.kill()
            self.proc.wait()

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        return s

    def hello(self, timeout=10):
        """A connection that has exchanged hellos."""
        s = self.connect(timeout)
        s.sendall(HELLO)
        answer = s.recv(4096)
        if answer != SERVER_HELLO:
            s.close()
            raise AssertionError(f"server hello: {answer!r}")
        return s

    def command(self, text, timeout=10):
        """Hello, one command, the answer (b"" when closed without a reply); closes."""
        s = self.hello(timeout)
        try:
            s.sendall(CMD + (text if isinstance(text, bytes) else text.encode()))
            return recv_reply(s)
        finally:
            s.close()

    def pace(self, reader, max_len="6", counter="0", timeout=30):
        """The CAN of a PACE request, or None when the server closed without a reply."""
        answer = self.command(f"PACE#{reader}#{max_len}#{counter}", timeout)
        if answer == b"":
            return None
        assert answer.startswith(RESP), answer
        return answer[len(RESP):].decode()

    def cache(self, reader, can):
        assert self.command(f"CACHE#{reader}#{can}") == RESP + b"OK"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            self.kill()


def recv_reply(s):
    """One reply block, or b"" when the server closed without one."""
    try:
        return s.recv(4096)
    except ConnectionResetError:
        return b""


def is_closed(s, timeout=3.0):
    """True when the server closes the connection (without sending anything)."""
    s.settimeout(timeout)
    try:
        data = s.recv(4096)
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False
    if data:
        raise AssertionError(f"unexpected data before close: {data!r}")
    return True


def is_open(s, wait=0.3):
    """True when nothing arrives and the connection is still open after `wait`."""
    s.settimeout(wait)
    try:
        data = s.recv(4096)
    except socket.timeout:
        return True
    except ConnectionResetError:
        return False
    if data:
        raise AssertionError(f"unexpected data: {data!r}")
    return False


# --- the dialog stand-in installed as the test build's eidKdUIClient --------

def install_standin(steps=None):
    """Installs the stand-in, sets its script and clears its log."""
    os.makedirs(os.path.dirname(STANDIN_BIN), exist_ok=True)
    shutil.copyfile(os.path.join(HERE, "ui_standin.py"), STANDIN_BIN)
    os.chmod(STANDIN_BIN, 0o755)
    set_standin(steps)
    if os.path.exists(STANDIN_LOG):
        os.unlink(STANDIN_LOG)


def set_standin(steps):
    """The stand-in's script: a list of steps (see ui_standin.py)."""
    tmp = STANDIN_CONTROL + ".tmp"
    with open(tmp, "w") as f:
        json.dump({"steps": steps if steps is not None else [["connect"], ["uistarted"], ["set", ""]]}, f)
    os.replace(tmp, STANDIN_CONTROL)


def standin_runs():
    """One record per run of the stand-in: argv, start, end and what it saw."""
    runs = {}
    if not os.path.exists(STANDIN_LOG):
        return []
    with open(STANDIN_LOG) as f:
        for line in f:
            rec = json.loads(line)
            runs.setdefault(rec["pid"], {"pid": rec["pid"]}).update(
                {k: v for k, v in rec.items() if k != "replies"})
            runs[rec["pid"]].setdefault("replies", []).extend(rec.get("replies", []))
    return sorted(runs.values(), key=lambda r: r["start"])


def kill_standins():
    for run in standin_runs():
        if "end" not in run:
            try:
                os.kill(run["pid"], signal.SIGKILL)
            except OSError:
                pass


def variant_trace():
    try:
        with open(VARIANT_TRACE_FILE, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except FileNotFoundError:
        return ""


def reset_variant_files():
    os.makedirs(os.path.dirname(VARIANT_PORT_FILE), exist_ok=True)
    for p in (VARIANT_PORT_FILE, VARIANT_TRACE_FILE):
        if os.path.lexists(p):
            if os.path.isdir(p) and not os.path.islink(p):
                os.rmdir(p)
            else:
                os.unlink(p)


def wait_for(predicate, timeout=5.0, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            return value
        time.sleep(step)


def memory_holds(pid, needles):
    """The needles found anywhere in the process's writable memory (regions
    of sanitizer shadow size are skipped)."""
    found = set()
    chunk, overlap = 1 << 20, 64
    with open(f"/proc/{pid}/maps") as maps, open(f"/proc/{pid}/mem", "rb", 0) as mem:
        for line in maps:
            cols = line.split()
            if not cols[1].startswith("rw"):
                continue
            start, end = (int(x, 16) for x in cols[0].split("-"))
            if end - start > 256 << 20:
                continue
            pos = start
            while pos < end:
                try:
                    mem.seek(pos)
                    data = mem.read(min(chunk + overlap, end - pos))
                except OSError:
                    break
                found.update(n for n in needles if n in data)
                pos += chunk
    return found
