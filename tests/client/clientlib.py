"""Test equipment for eidKdUIClient: a scripted CAN request server, the
program under test with a private HOME, and X11 helpers (windows by process,
WM_DELETE_WINDOW, keyboard input, a clipboard owner) for a display without a
window manager.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

from Xlib import X, Xatom, display as xdisplay, protocol
from Xlib.ext import record

PREFIX = os.environ.get("EIDKD_PREFIX", "")
CLIENT = os.path.join(PREFIX, "bin", "eidKdUIClient")

CLIENT_HELLO = b"eidKDUI Client Hello"
SERVER_HELLO = b"eidKDUI Server Hello v1.0"
CMD_HEADER = b"eidKDUI Client CMD: "
RESP_HEADER = b"eidKDUI Server RESP: "

# The client's bound on every wait for the server, in seconds.
SERVER_WAIT_BOUND = 10

# A FakeServer's hello, or the answer of its reply function, that is never
# sent: the connection stays open and silent until the server closes.
SILENT = object()

# Passed in env: the program loads GTK's accessibility bridge (on the session
# bus that env names).
ACCESSIBLE = {"NO_AT_BRIDGE": None, "GTK_A11Y": None}

# The stored language numbers of "Languages/Selected".
LANG_ENGLISH_US = 60
LANG_KALDORAN = 240
LANG_KALDORAN_OLD = 241


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.time() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.time() > deadline:
            return value
        time.sleep(interval)


class FakeServer:
    """A CAN request server on 127.0.0.1 that records what arrives.

    hello: the bytes sent back for a client hello (None: close instead;
           SILENT: say nothing and keep the connection open).
    reply: a function from the command text (after the header) to the reply
           bytes, or None to close the connection without a reply (SILENT:
           keep it open without a reply).
    The default answers like eidKdUIServer: "OK" to every command, and the
    connection is closed after SET.
    """

    def __init__(self, hello=SERVER_HELLO, reply=None):
        self.hello = hello
        self.reply = reply or (lambda command: RESP_HEADER + b"OK")
        self.commands = []      # (connection number, command text as bytes)
        self.connections = 0
        self.hellos = []        # raw hello blocks
        self.peer_closed = []   # when the client closed a connection held silent
        self.lock = threading.Condition()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.threads = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
                number = self.connections
                self.lock.notify_all()
            t = threading.Thread(target=self._serve, args=(conn, number), daemon=True)
            self.threads.append(t)
            t.start()

    def _serve(self, conn, number):
        conn.settimeout(60)
        try:
            block = conn.recv(4096)
            with self.lock:
                self.hellos.append(block)
                self.lock.notify_all()
            if not block.startswith(CLIENT_HELLO) or self.hello is None:
                return
            if self.hello is SILENT:
                self._hold(conn)
                return
            conn.sendall(self.hello)
            while True:
                block = conn.recv(4096)
                if not block:
                    return
                command = block[len(CMD_HEADER):] if block.startswith(CMD_HEADER) else None
                with self.lock:
                    self.commands.append((number, command if command is not None else block))
                    self.lock.notify_all()
                if command is None:
                    return
                answer = self.reply(command)
                if answer is None:
                    return
                if answer is SILENT:
                    self._hold(conn)
                    return
                conn.sendall(answer)
                if command.startswith(b"SET#") and answer.startswith(RESP_HEADER) \
                        and len(answer) > len(RESP_HEADER):
                    return
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _hold(self, conn):
        """Keeps the connection open without a word until the peer or the
        server closes; records the peer's close time."""
        conn.settimeout(0.2)
        while not self.stopping:
            try:
                if not conn.recv(4096):
                    break
            except socket.timeout:
                continue
        with self.lock:
            self.peer_closed.append(time.monotonic())
            self.lock.notify_all()

    def sets(self):
        with self.lock:
            return [c for _, c in self.commands if c.startswith(b"SET#")]

    def wait_command(self, prefix, count=1, timeout=10):
        """Waits until `count` commands starting with `prefix` have arrived."""
        def enough():
            with self.lock:
                return len([c for _, c in self.commands if c.startswith(prefix)]) >= count
        return wait_until(enough, timeout)

    def wait_connections(self, count, timeout=10):
        return wait_until(lambda: self.connections >= count, timeout)

    def close(self):
        self.stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def unused_port():
    """A loopback port with nothing listening on it."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Client:
    """eidKdUIClient started with a private HOME (its settings file and its
    single-instance lock live there).

    language: a stored number written to "Languages/Selected", or None.
    program:  another copy of the program (for a private Languages/ beside it).
    """

    def __init__(self, args, home=None, language=None, program=CLIENT, env=None):
        self.stopped = False
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="uiclient-home-")
        if language is not None:
            with open(os.path.join(self.home, ".eidKdUIClient"), "w") as f:
                f.write(f"[Languages]\nSelected={language}\n")
        environment = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "DISPLAY": os.environ["DISPLAY"],
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        }
        # The pcscd of the testbed's shard (testbed/shard.sh).
        if "PCSCLITE_CSOCK_NAME" in os.environ:
            environment["PCSCLITE_CSOCK_NAME"] = os.environ["PCSCLITE_CSOCK_NAME"]
        environment.update(env or {})
        # Values of None remove a variable (ACCESSIBLE).
        environment = {k: v for k, v in environment.items() if v is not None}
        # Own output files: a second copy may share the HOME.
        out_fd, self.stdout_path = tempfile.mkstemp(prefix="stdout-", dir=self.home)
        err_fd, self.stderr_path = tempfile.mkstemp(prefix="stderr-", dir=self.home)
        with os.fdopen(out_fd, "wb") as out, os.fdopen(err_fd, "wb") as err:
            self.proc = subprocess.Popen([program] + list(args), env=environment,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def output(self):
        text = ""
        for path in (self.stdout_path, self.stderr_path):
            try:
                with open(path, "rb") as f:
                    text += f.read().decode(errors="replace")
            except FileNotFoundError:
                pass  # after stop()
        return text

    def stop(self):
        if self.stopped:
            return
        self.stopped = True
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        output = self.output()
        if self.own_home:
            shutil.rmtree(self.home, ignore_errors=True)
        # In sanitizer builds: memory and undefined-behaviour errors fail the
        # test (leak reports are the system libraries' and are not checked).
        for marker in ("ERROR: AddressSanitizer:", ": runtime error:"):
            if marker in output:
                raise AssertionError("sanitizer report:\n" + output[-4000:])


def open_display(tries=20):
    """A connection to the display; a busy X server may refuse one for a
    moment."""
    for attempt in range(tries):
        try:
            return xdisplay.Display()
        except Exception:
            if attempt == tries - 1:
                raise
            time.sleep(0.25)


class X11:
    """The test's view of the display."""

    def __init__(self):
        self.d = open_display()
        # Windows vanish while they are looked at; such errors are expected.
        self.d.set_error_handler(lambda *args: None)
        self.root = self.d.screen().root
        self.NET_WM_PID = self.d.intern_atom("_NET_WM_PID")
        self.WM_PROTOCOLS = self.d.intern_atom("WM_PROTOCOLS")
        self.WM_DELETE_WINDOW = self.d.intern_atom("WM_DELETE_WINDOW")

    def close(self):
        self.d.close()

    def windows(self, pid):
        """Viewable top-level windows of a process: (window, title, geometry)."""
        found = []
        for w in self.root.query_tree().children:
            try:
                prop = w.get_full_property(self.NET_WM_PID, Xatom.CARDINAL)
                if not prop or prop.value[0] != pid:
                    continue
                if w.get_attributes().map_state != X.IsViewable:
                    continue
                name = w.get_full_property(self.d.intern_atom("_NET_WM_NAME"),
                                           self.d.intern_atom("UTF8_STRING"))
                title = name.value.decode() if name else (w.get_wm_name() or "")
                g = w.get_geometry()
                found.append((w, title, (g.x, g.y, g.width, g.height)))
            except Exception:
                continue
        return found

    def wait_window(self, pid, title=None, timeout=10):
        def look():
            for entry in self.windows(pid):
                if title is None or entry[1] == title:
                    return entry
            return None
        return wait_until(look, timeout)

    def focus(self, window):
        self.d.set_input_focus(window, X.RevertToPointerRoot, X.CurrentTime)
        self.d.sync()
        time.sleep(0.1)

    def delete_window(self, window):
        """What a window manager's close box sends."""
        event = protocol.event.ClientMessage(
            window=window, client_type=self.WM_PROTOCOLS,
            data=(32, [self.WM_DELETE_WINDOW, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.d.flush()


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True,
                   env={"DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin"})


def type_text(window_x11, window, text):
    window_x11.focus(window)
    xdotool("type", "--delay", "40", text)
    time.sleep(0.2)


def key(window_x11, window, *keys):
    window_x11.focus(window)
    xdotool("key", "--delay", "40", *keys)
    time.sleep(0.2)


def dismiss(x11, pid, window, keys=("Return",), tries=3):
    """Presses keys in a window until the window is gone (a window that has
    just been mapped may not take input yet)."""
    for _ in range(tries):
        time.sleep(0.3)
        key(x11, window, *keys)
        if wait_until(lambda: window not in [w for w, _, _ in x11.windows(pid)], 3):
            return True
    return False


def click_ok(x11, window):
    """Clicks where the dialog's OK button is: the last button of the bottom
    row, right-aligned, 5 pixels from the edge."""
    g = window.get_geometry()
    root = window.translate_coords(x11.root, 0, 0)
    left, top = -root.x, -root.y
    # --sync waits for the pointer to arrive, which never happens if it is
    # there already: start from elsewhere.
    xdotool("mousemove", "0", "0")
    xdotool("mousemove", "--sync", left + g.width - 45, top + 114, "click", "1")
    time.sleep(0.2)


class ClipboardOwner:
    """Owns the CLIPBOARD selection with a fixed UTF-8 text until closed."""

    def __init__(self, text):
        self.text = text.encode()
        self.d = open_display()
        self.atoms = {n: self.d.intern_atom(n) for n in
                      ("CLIPBOARD", "TARGETS", "UTF8_STRING", "STRING", "TEXT", "TIMESTAMP")}
        screen = self.d.screen()
        self.window = screen.root.create_window(0, 0, 1, 1, 0, screen.root_depth)
        self.window.set_selection_owner(self.atoms["CLIPBOARD"], X.CurrentTime)
        self.d.sync()
        if self.d.get_selection_owner(self.atoms["CLIPBOARD"]) != self.window:
            raise RuntimeError("could not own the clipboard")
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while self.running:
            while self.d.pending_events():
                ev = self.d.next_event()
                if ev.type == X.SelectionRequest:
                    self._answer(ev)
            time.sleep(0.01)

    def _answer(self, ev):
        prop = ev.property if ev.property != X.NONE else ev.target
        a = self.atoms
        if ev.target == a["TARGETS"]:
            ev.requestor.change_property(prop, Xatom.ATOM, 32,
                                         [a["TARGETS"], a["UTF8_STRING"], a["STRING"], a["TEXT"]])
        elif ev.target in (a["UTF8_STRING"], a["STRING"], a["TEXT"]):
            ev.requestor.change_property(prop, ev.target if ev.target != a["TEXT"]
                                         else a["UTF8_STRING"], 8, self.text)
        else:
            prop = X.NONE
        notify = protocol.event.SelectionNotify(time=ev.time, requestor=ev.requestor,
                                                selection=ev.selection, target=ev.target,
                                                property=prop)
        ev.requestor.send_event(notify)
        self.d.flush()

    def close(self):
        self.running = False
        self.thread.join(2)
        self.window.destroy()
        self.d.close()


class Dialog:
    """One run of the program against a FakeServer, up to its open dialog.

    wait_ready: wait for UISTARTED and the dialog window (the normal path).
    """

    def __init__(self, reader, server=None, args=(), language=None, home=None,
                 program=CLIENT, env=None, wait_ready=True):
        self.server = server or FakeServer()
        self.own_server = server is None
        self.reader = reader
        self.client = Client(["-p", str(self.server.port), "-r", reader] + list(args),
                             language=language, home=home, program=program, env=env)
        self.x = X11()
        self.window = None
        if wait_ready:
            if not self.server.wait_command(b"UISTARTED", timeout=15):
                raise AssertionError("no UISTARTED; output:\n" + self.client.output())
            self.window = self.wait_dialog()

    def wait_dialog(self, timeout=10):
        """The dialog's window (the error box, when shown, comes first)."""
        def find():
            for w, title, geometry in self.x.windows(self.client.pid):
                if geometry[2] >= 400:  # the dialog is at least 400 wide
                    return w, title, geometry
            return None
        found = wait_until(find, timeout)
        if not found:
            raise AssertionError("no dialog window; output:\n" + self.client.output())
        time.sleep(0.3)  # let it settle after mapping
        self.window, self.title, self.geometry = found
        return self.window

    def type(self, text):
        type_text(self.x, self.window, text)

    def key(self, *keys):
        key(self.x, self.window, *keys)

    def click_ok(self):
        click_ok(self.x, self.window)

    def close_box(self):
        self.x.delete_window(self.window)

    def running(self):
        return self.client.proc.poll() is None

    def wait_exit(self, timeout=10):
        return wait_until(lambda: not self.running(), timeout)

    def set_cans(self):
        """The CAN fields of the SET commands received, in order."""
        prefix = b"SET#" + self.reader.encode() + b"#"
        cans = []
        for s in self.server.sets():
            assert s.startswith(prefix), s
            cans.append(s[len(prefix):].decode())
        return cans

    def finish(self):
        """Ends the program if it still runs (Escape, then kill)."""
        if self.running() and self.window is not None:
            try:
                self.key("Escape")
            except Exception:
                pass
            self.wait_exit(5)
        self.client.stop()
        self.x.close()
        if self.own_server:
            self.server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.finish()


class BellRecorder:
    """Records the bells rung on the display (core Bell and XkbBell requests,
    seen through the RECORD extension) and tells whose they were."""

    CORE_BELL = 104
    XKB_BELL = 3  # minor opcode of XkbBell

    def __init__(self):
        self.ctl = open_display()
        self.rec = open_display()
        xkb = self.ctl.query_extension("XKEYBOARD")
        self.xkb = xkb.major_opcode if xkb and xkb.present else 0
        self.mask = self.ctl.display.info.resource_id_mask
        self.lock = threading.Lock()
        self.bells = []  # resource id bases of the clients that rang
        self.ctx = self.ctl.record_create_context(0, [record.AllClients], [{
            "core_requests": (self.CORE_BELL, self.CORE_BELL), "core_replies": (0, 0),
            "ext_requests": (self.xkb, self.xkb, self.XKB_BELL, self.XKB_BELL),
            "ext_replies": (0, 0, 0, 0), "delivered_events": (0, 0), "device_events": (0, 0),
            "errors": (0, 0), "client_started": False, "client_died": False}])
        self.ctl.sync()
        self.thread = threading.Thread(
            target=lambda: self.rec.record_enable_context(self.ctx, self._recorded), daemon=True)
        self.thread.start()
        time.sleep(0.2)

    def _recorded(self, reply):
        if reply.category != record.FromClient:
            return
        data = reply.data
        while len(data) >= 4:
            opcode, minor = data[0], data[1]
            length = int.from_bytes(data[2:4], "little")
            if opcode == self.CORE_BELL or (opcode == self.xkb and minor == self.XKB_BELL):
                with self.lock:
                    self.bells.append(reply.id_base)
            data = data[max(length, 1) * 4:]

    def count(self, window):
        """Bells rung so far by the client that owns `window`."""
        time.sleep(0.2)  # the recording arrives a little after the request
        base = window.id & ~self.mask
        with self.lock:
            return self.bells.count(base)

    def close(self):
        self.ctl.record_disable_context(self.ctx)
        self.ctl.flush()
        self.thread.join(2)
        self.ctl.record_free_context(self.ctx)
        self.ctl.close()


class CardInReader:
    """Mixin for test classes that need a card in the dialog's reader for
    their whole run (the dialog cancels itself without one)."""

    READER = 2

    @classmethod
    def setUpClass(cls):
        import eidkd_testbed as tb
        cls.card = tb.VirtualCard("contact", cls.READER)
        cls.reader = tb.READERS[cls.READER]["name"]

    @classmethod
    def tearDownClass(cls):
        cls.card.stop()
