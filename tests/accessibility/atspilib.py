"""The accessibility stack of a test: a private session bus with the AT-SPI
bus launcher under the test's X server, and a view of the programs' trees
through it (what a screen reader sees).

The programs started for a test get DBUS_SESSION_BUS_ADDRESS of the private
bus and no NO_AT_BRIDGE, so that GTK loads its bridge and registers them.
The trees are read with plain D-Bus calls on the accessibility bus: libatspi,
run without a main loop, handles the bridge's signals inside its own pending
calls and deadlocks there.
"""

import os
import signal
import subprocess
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402  (Atspi: its enumerations only)

from carddesklib import wait_for  # noqa: E402,F401  (the tests' polling, used here and by the tests)
from eidkd_testbed import children_of  # noqa: E402

LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
REGISTRY = ("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
ACCESSIBLE = "org.a11y.atspi.Accessible"
TIMEOUT_MS = 10000

# The roles a user acts on. Fields are those whose content the user reads or
# types: they need the relation to their visible label.
ROLE = Atspi.Role
INTERACTIVE = {
    ROLE.TEXT, ROLE.PASSWORD_TEXT, ROLE.CHECK_BOX, ROLE.SPIN_BUTTON, ROLE.COMBO_BOX,
    ROLE.PUSH_BUTTON, ROLE.TOGGLE_BUTTON, ROLE.RADIO_BUTTON, ROLE.PAGE_TAB, ROLE.MENU_ITEM,
    ROLE.CHECK_MENU_ITEM, ROLE.RADIO_MENU_ITEM, ROLE.MENU, ROLE.LINK,
}
FIELDS = {ROLE.TEXT, ROLE.PASSWORD_TEXT, ROLE.SPIN_BUTTON, ROLE.COMBO_BOX}
# Controls that take input: a dialog opens with the focus on the first.
INPUTS = FIELDS | {ROLE.CHECK_BOX, ROLE.RADIO_BUTTON}
# Widgets whose name covers the images inside them.
NAMED_CONTAINERS = {ROLE.PUSH_BUTTON, ROLE.TOGGLE_BUTTON, ROLE.MENU_ITEM, ROLE.PAGE_TAB, ROLE.LINK}
STATE = Atspi.StateType
RELATION = Atspi.RelationType


class Node:
    """One accessible object: a bus name and an object path."""

    def __init__(self, conn, bus, path):
        self.conn, self.bus, self.path = conn, bus, path

    def __eq__(self, other):
        return isinstance(other, Node) and (self.bus, self.path) == (other.bus, other.path)

    def __hash__(self):
        return hash((self.bus, self.path))

    def call(self, interface, method, args=None):
        reply = self.conn.call_sync(self.bus, self.path, interface, method, args, None,
                                    Gio.DBusCallFlags.NONE, TIMEOUT_MS, None)
        return reply.unpack()

    def prop(self, interface, name):
        return self.call("org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (interface, name)))[0]

    def _node(self, ref):
        bus, path = ref
        if path == "/org/a11y/atspi/null":
            return None
        return Node(self.conn, bus, path)

    def get_role(self):
        return ROLE(self.call(ACCESSIBLE, "GetRole")[0])

    def get_role_name(self):
        return self.call(ACCESSIBLE, "GetRoleName")[0]

    def get_name(self):
        return self.prop(ACCESSIBLE, "Name")

    def get_description(self):
        return self.prop(ACCESSIBLE, "Description")

    def get_parent(self):
        return self._node(self.prop(ACCESSIBLE, "Parent"))

    def children(self):
        return [n for n in map(self._node, self.call(ACCESSIBLE, "GetChildren")[0]) if n]

    def states(self):
        low, high = self.call(ACCESSIBLE, "GetState")[0]
        bits = low | (high << 32)
        return {state for state in range(64) if bits & (1 << state)}

    def relations(self):
        """{relation type: [targets]}"""
        return {RELATION(kind): [self._node(t) for t in targets]
                for kind, targets in self.call(ACCESSIBLE, "GetRelationSet")[0]}

    def text(self):
        try:
            return self.call("org.a11y.atspi.Text", "GetText", GLib.Variant("(ii)", (0, -1)))[0]
        except GLib.Error:
            return None

    def extents(self):
        return self.call("org.a11y.atspi.Component", "GetExtents", GLib.Variant("(u)", (0,)))[0]

    def process_id(self):
        return self.conn.call_sync(
            "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", GLib.Variant("(s)", (self.bus,)), None,
            Gio.DBusCallFlags.NONE, TIMEOUT_MS, None).unpack()[0]


def _descendants(pid):
    result, todo = [], [pid]
    while todo:
        for child in children_of(todo.pop()):
            result.append(child)
            todo.append(child)
    return result


class Stack:
    """A session bus of its own (dbus-daemon) and the AT-SPI bus launcher on
    it; the accessibility bus and its registry start from the launcher. Ends
    all of them in stop()."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="atspi-")
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1",
             f"--address=unix:dir={self.dir}"],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, start_new_session=True)
        self.address = self.bus.stdout.readline().decode().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon gave no address")
        # XDG_RUNTIME_DIR: the launcher puts the accessibility bus's socket there.
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "XDG_RUNTIME_DIR": self.dir}
        self.launcher = subprocess.Popen(
            [LAUNCHER, "--launch-immediately"], env=dict(os.environ, **self.env),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.conn = None
        try:
            session = Gio.DBusConnection.new_for_address_sync(
                self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            address = wait_for(lambda: self._a11y_address(session), 10)
            session.close_sync(None)
            if not address:
                raise RuntimeError("the accessibility bus did not come up")
            self.conn = Gio.DBusConnection.new_for_address_sync(
                address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        except Exception:
            self.stop()
            raise
        self.desktop = Node(self.conn, *REGISTRY)
        # The programs are told the bus: the launcher's X property would be
        # left behind on the shared display by a launcher that was killed.
        self.env["AT_SPI_BUS_ADDRESS"] = address

    @staticmethod
    def _a11y_address(session):
        try:
            return session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                     "GetAddress", None, None, Gio.DBusCallFlags.NO_AUTO_START,
                                     TIMEOUT_MS, None).unpack()[0]
        except GLib.Error:
            return None

    def _started_here(self):
        """Processes of this user that run on this stack's buses: those the
        launcher and the buses started, daemons among them."""
        found = set()
        for parent in (self.launcher, self.bus):
            found.update(_descendants(parent.pid))
        marker = self.dir.encode()
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/environ", "rb") as f:
                        if marker in f.read():
                            found.add(int(entry))
                except OSError:
                    continue
        found.discard(os.getpid())
        return found

    def stop(self):
        if self.conn is not None:
            self.conn.close_sync(None)
            self.conn = None
        # Asked first: the launcher removes its property from the display.
        if self.launcher.poll() is None:
            self.launcher.terminate()
            try:
                self.launcher.wait(3)
            except subprocess.TimeoutExpired:
                pass
        for pid in self._started_here():
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        for parent in (self.launcher, self.bus):
            if parent.poll() is None:
                parent.kill()
            parent.wait()
        self.bus.stdout.close()
        subprocess.run(["rm", "-rf", self.dir])

    def application(self, pid, timeout=20.0):
        """The accessible application of a process once it shows."""
        def find():
            try:
                for app in self.desktop.children():
                    if app.process_id() == pid:
                        return app
            except GLib.Error:
                pass
            return None
        return wait_for(find, timeout)


def has(node, state):
    try:
        return state in node.states()
    except GLib.Error:
        return False


def walk(node, visible_only=True):
    """The node and its descendants in reading order; with visible_only, the
    subtrees of hidden widgets are left out (the pages of a notebook that are
    not selected are visible, only not showing)."""
    try:
        if visible_only and not has(node, STATE.VISIBLE):
            return
        children = node.children()
    except GLib.Error:  # gone meanwhile
        return
    yield node
    for child in children:
        yield from walk(child, visible_only)


def windows(app):
    """The top-level windows (frames and dialogs) of an application."""
    found = []
    try:
        for child in app.children():
            if child.get_role() in (ROLE.FRAME, ROLE.DIALOG, ROLE.ALERT, ROLE.WINDOW):
                found.append(child)
    except GLib.Error:
        pass
    return found


def window_named(app, name, timeout=15.0):
    def find():
        for window in windows(app):
            if window.get_name() == name and has(window, STATE.SHOWING):
                return window
        return None
    return wait_for(find, timeout)


def labelled_by(node):
    """The labels a node names as its own (the labelled-by relation)."""
    return node.relations().get(RELATION.LABELLED_BY, [])


def text_of(node):
    """A text node's content (the value of a field)."""
    return node.text()


def describe(node):
    return f"{node.get_role_name()} {node.get_name()!r}"


def interactive(window):
    return [node for node in walk(window) if node.get_role() in INTERACTIVE]


def inside_named_widget(node, depth=4):
    """Whether an image is part of a button, tab or menu item (named by it)."""
    parent = node.get_parent()
    while parent is not None and depth > 0:
        if parent.get_role() in NAMED_CONTAINERS:
            return True
        parent = parent.get_parent()
        depth -= 1
    return False


def focused(window):
    for node in walk(window):
        if has(node, STATE.FOCUSED):
            return node
    return None


def centre(node):
    x, y, width, height = node.extents()
    return x + width // 2, y + height // 2


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True,
                   env={"DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin"})


def click(node):
    """A real pointer click in the middle of a widget (an AT-SPI action on a
    button that opens a modal dialog would run the dialog inside the bridge)."""
    x, y = centre(node)
    # --sync waits for the pointer to arrive, which never happens if it is
    # there already: start from elsewhere.
    xdotool("mousemove", "0", "0")
    xdotool("mousemove", "--sync", x, y, "click", "1")


def x_windows(pid):
    """The (id, title) of a process's visible X windows, newest last."""
    env = {"DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin"}
    ids = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid)],
                         capture_output=True, text=True, env=env).stdout.split()
    found = []
    for i in ids:
        name = subprocess.run(["xdotool", "getwindowname", i], capture_output=True, env=env)
        found.append((i, name.stdout.decode("utf-8", "replace").rstrip("\n")))
    return found


def x_window_of(pid, title, timeout=15.0):
    """The X window id of a process's top-level window of that title."""
    def find():
        ids = [i for i, name in x_windows(pid) if name == title]
        return ids[-1] if ids else None
    return wait_for(find, timeout)


def x_titles(pid):
    return [name for _, name in x_windows(pid)]


def give_focus(pid, title):
    """The X input focus for a window: without a window manager a new window
    does not get it."""
    window = x_window_of(pid, title)
    if window is None:
        raise AssertionError(f"no X window {title!r} (the process's: {x_titles(pid)})")
    xdotool("windowfocus", "--sync", window)
    time.sleep(0.3)
    return window


def key(*keys):
    xdotool("key", "--delay", "60", *keys)
    time.sleep(0.3)
