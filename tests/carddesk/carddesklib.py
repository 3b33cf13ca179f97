"""Running CardDesk under the tests' X server: a private HOME per process,
finding its windows and closing them the way a window manager would."""

import os
import shutil
import signal
import subprocess
import tempfile
import time

from Xlib import X, Xatom, display, protocol

BANNER = "*" * 92
LOG_RECORD = r"\d{2}-\d{2}-\d{4} \d{2}:\d{2}:\d{2}: "
LANGUAGE_ID_ENGLISH_US = 60
LANGUAGE_ID_KALDORAN = 240
LANGUAGE_ID_KALDORAN_OLD = 241


def wait_for(predicate, timeout=20.0, interval=0.1):
    """Polls predicate until it returns something true; returns that value or
    None after the timeout."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            return None
        time.sleep(interval)


class Desktop:
    """The X display of the tests, seen through Xlib."""

    def __init__(self):
        self.display = display.Display()
        self.root = self.display.screen().root
        self.wm_protocols = self.display.intern_atom("WM_PROTOCOLS")
        self.wm_delete = self.display.intern_atom("WM_DELETE_WINDOW")
        self.net_wm_name = self.display.intern_atom("_NET_WM_NAME")
        self.net_wm_pid = self.display.intern_atom("_NET_WM_PID")
        self.utf8 = self.display.intern_atom("UTF8_STRING")

    def close(self):
        self.display.close()

    def _title(self, window):
        try:
            prop = window.get_full_property(self.net_wm_name, self.utf8)
            if prop is not None:
                value = prop.value
                return value.decode("utf-8") if isinstance(value, bytes) else value
            name = window.get_wm_name()
            return name.decode("latin-1") if isinstance(name, bytes) else name
        except Exception:  # the window went away meanwhile
            return None

    def _pid(self, window):
        try:
            prop = window.get_full_property(self.net_wm_pid, Xatom.CARDINAL)
            return prop.value[0] if prop is not None else None
        except Exception:
            return None

    def windows(self, pid):
        """Titles and handles of the mapped top-level windows of a process."""
        found = []
        for window in self.root.query_tree().children:
            try:
                if window.get_attributes().map_state != X.IsViewable:
                    continue
            except Exception:
                continue
            if self._pid(window) == pid:
                found.append((self._title(window), window))
        return found

    def wait_window(self, pid, title=None, timeout=20.0):
        def find():
            for name, window in self.windows(pid):
                if title is None or name == title:
                    return window
            return None
        return wait_for(find, timeout)

    def send_delete(self, window):
        """WM_DELETE_WINDOW, as a window manager sends when the user closes."""
        event = protocol.event.ClientMessage(
            window=window, client_type=self.wm_protocols,
            data=(32, [self.wm_delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.display.flush()


class CardDesk:
    """One CardDesk process with its own HOME (created unless given)."""

    def __init__(self, program, home=None, env=None, lang="en_US.UTF-8"):
        self.program = program
        self.own_home = home is None
        self.home = home or tempfile.mkdtemp(prefix="carddesk-home-")
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "DISPLAY": os.environ["DISPLAY"],
            "LANG": lang,
            # No desktop file associations: nothing is opened by accident.
            "XDG_DATA_DIRS": os.path.join(self.home, "no-data"),
            "XDG_DATA_HOME": os.path.join(self.home, "no-data"),
            "NO_AT_BRIDGE": "1",
        }
        # A sanitizer build's settings (suppressions) reach the program, and
        # so does the pcscd of the testbed's shard (testbed/shard.sh).
        for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                     "PCSCLITE_CSOCK_NAME"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        if env:
            self.env.update(env)
        self.process = None

    @property
    def settings_path(self):
        return os.path.join(self.home, ".CardDesk")

    @property
    def log_path(self):
        return os.path.join(self.home, ".CardDesk-data", "CardDeskLogs.txt")

    def write_settings(self, text):
        with open(self.settings_path, "w", encoding="utf-8") as f:
            f.write(text)

    def settings(self):
        try:
            with open(self.settings_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def log(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def start(self):
        self.process = subprocess.Popen(
            [self.program], env=self.env, cwd="/",
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return self

    def wait(self, timeout=20.0):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Kills what is still running and removes a HOME made here."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait()
        if self.process is not None and self.process.stderr is not None:
            self.process.stderr.close()
        if self.own_home:
            for root, dirs, _ in os.walk(self.home):
                for d in dirs:
                    os.chmod(os.path.join(root, d), 0o755)
            os.chmod(self.home, 0o755)
            shutil.rmtree(self.home, ignore_errors=True)
