"""What a screen reader finds in the programs' windows, through the real
accessibility stack: every widget a user acts on has a name, every field
names its visible label (the labelled-by relation, the label's text as the
field's name), dialogs are named by their titles and open with the focus on
their first field, or on their default button when they have none. In
English and in Kaldoran, the latter reached by switching CardDesk's language
while it runs.

Dialogs are opened with real pointer clicks and closed with Escape: an
AT-SPI action on a button that opens a modal dialog runs the dialog inside
the accessibility bridge, where the next key stroke deadlocks it.

Run alone (python3 test_accessibility_tree.py --figures), the walk prints
the count of named widgets per window instead of failing on what it finds.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "carddesk"))
sys.path.insert(0, os.path.join(HERE, "..", "client"))

import atspilib as at  # noqa: E402  (first: it points this process at the private bus)
import carddesklib  # noqa: E402
import clientlib  # noqa: E402
import eidkd_testbed as tb  # noqa: E402
from services_control import ServicesServer  # noqa: E402

PREFIX = os.environ.get("CARDDESK_A11Y_PREFIX", "")
PROGRAM = os.path.join(PREFIX, "bin", "CardDesk")
SYSTEM_SETTINGS = os.path.join(PREFIX, "etc", "carddesk.ini")
CARD_READER = 0
CAN_READER = 2

TITLES = {"en": "eID-KD Middleware", "kd": "eID-KD Mezvara"}
# The stored language numbers.
LANGUAGE_IDS = {"en": 60, "kd": 240}
# One translated field label per language: the names do follow the language.
FIRST_NAME = {"en": "First Name", "kd": "Imë"}


def log(text):
    """Progress, for the output of a failed run."""
    print(text, file=sys.stderr, flush=True)


def label_text(label):
    """A label's text as a field's name reads it: without the colon and the
    blanks that the layout puts after it."""
    return re.sub(r"[\s:]+$", "", label.get_name() or "")


class Survey:
    """What the walk found, window by window."""

    def __init__(self):
        self.figures = []   # (program, language, window, named, all)
        self.problems = []  # texts

    def window(self, program, language, window, expect_focus=True):
        name = window.get_name()
        where = f"{program} [{language}] {name!r}"
        log(f"walking {where}")
        if not name:
            self.problems.append(f"{program} [{language}]: a window without a name")
        nodes = at.interactive(window)
        named = [n for n in nodes if n.get_name()]
        self.figures.append((program, language, name, len(named), len(nodes)))
        for node in nodes:
            if not node.get_name():
                self.problems.append(f"{where}: {at.describe(node)} has no name")
        fields = [n for n in nodes if n.get_role() in at.FIELDS]
        for field in fields:
            labels = at.labelled_by(field)
            if not labels:
                self.problems.append(f"{where}: {at.describe(field)} names no label")
                continue
            wanted = label_text(labels[0])
            if labels[0].get_role() != at.ROLE.LABEL or not wanted:
                self.problems.append(f"{where}: {at.describe(field)} is labelled by "
                                     f"{at.describe(labels[0])}")
            elif field.get_name() != wanted:
                self.problems.append(f"{where}: {at.describe(field)}, labelled by "
                                     f"{labels[0].get_name()!r}")
        for node in at.walk(window):
            if node.get_role() == at.ROLE.IMAGE and not node.get_description() \
                    and not node.get_name() and not at.inside_named_widget(node):
                self.problems.append(f"{where}: an image without a description")
        if expect_focus and nodes:
            self.first_focus(where, window, nodes)
        return nodes

    def first_focus(self, where, window, nodes):
        editable = [n for n in nodes
                    if n.get_role() in at.INPUTS and at.has(n, at.STATE.SENSITIVE)]
        focus = at.wait_for(lambda: at.focused(window), 3)
        if editable:
            # A combo box's entry has the focus of the combo box.
            if focus is None or (focus != editable[0] and focus.get_parent() != editable[0]):
                self.problems.append(f"{where}: the focus is on "
                                     f"{at.describe(focus) if focus else 'nothing'}, "
                                     f"not on the first field {at.describe(editable[0])}")
        elif focus is None or not at.has(focus, at.STATE.IS_DEFAULT):
            default = [n for n in nodes if at.has(n, at.STATE.IS_DEFAULT)]
            self.problems.append(f"{where}: the focus is on "
                                 f"{at.describe(focus) if focus else 'nothing'}, not on the "
                                 f"default button {at.describe(default[0]) if default else '(none)'}")

    def report(self, out=sys.stdout):
        print(f"{'program':<14} {'lang':<4} {'named/all':>9}  window", file=out)
        for program, language, window, named, total in self.figures:
            print(f"{program:<14} {language:<4} {named:>4}/{total:<4}  {window}", file=out)


def screenshot(name):
    """The screen, for the output of a failed run."""
    path = os.path.join(os.environ.get("EIDKD_BINARY_DIR", "/tmp"), f"a11y-{name}.png")
    subprocess.run(["import", "-window", "root", path], check=False,
                   env={"DISPLAY": os.environ["DISPLAY"], "PATH": "/usr/bin:/bin"})
    log(f"screenshot: {path}")


def find_node(window, role, name, timeout=10.0):
    def look():
        for node in at.walk(window):
            if node.get_role() == role and node.get_name() == name:
                return node
        return None
    return at.wait_for(look, timeout)


def menu_item(frame, path, timeout=10.0):
    """The menu items of a menu path (["Settings", "Network"]) of the menu bar,
    whether the menus are open or not."""
    node = frame
    found = []
    for name in path:
        roles = (at.ROLE.MENU, at.ROLE.MENU_ITEM)
        node = at.wait_for(lambda: next(
            (n for n in at.walk(node, visible_only=False)
             if n.get_role() in roles and n.get_name() == name), None), timeout)
        if node is None:
            raise AssertionError(f"no menu item {name!r} in {path}")
        found.append(node)
    return found


class CardDeskSession:
    """CardDesk with its accessibility bridge on the test's bus, reading the
    virtual card in its preferred reader."""

    def __init__(self, stack, reader_name, language=None):
        self.stack = stack
        self.app = carddesklib.CardDesk(PROGRAM, env=stack.env)
        self.app.env.pop("NO_AT_BRIDGE", None)
        stored = f"[Languages]\nSelected={LANGUAGE_IDS[language]}\n" if language else ""
        self.app.write_settings(f"PreferedReader={reader_name}\n{stored}")
        self.app.start()
        self.pid = self.app.process.pid
        self.accessible = stack.application(self.pid)
        if self.accessible is None:
            raise AssertionError("CardDesk did not appear in the accessibility tree")

    def frame(self, language):
        frame = at.window_named(self.accessible, TITLES[language])
        if frame is None:
            raise AssertionError(f"no main window {TITLES[language]!r}")
        return frame

    def other_windows(self, frame_name):
        return [w for w in at.windows(self.accessible)
                if at.has(w, at.STATE.SHOWING) and w.get_name() != frame_name]

    def open_and_walk(self, survey, language, frame, opener, expected=1):
        """Opens windows with a click, walks each that comes, closes them with
        Escape (a PIN pad wait, which has no control and refuses Escape, ends
        on its own); returns their names."""
        log(f"[{language}] opening")
        opener()
        names = []
        for _ in range(expected + 2):
            shown = at.wait_for(lambda: self.other_windows(frame.get_name()),
                                15 if not names else 2)
            if not shown:
                break
            window = shown[-1]
            names.append(window.get_name())
            if self.walk(survey, language, window):
                at.key("Escape")
            self.until_gone(frame, window, 20)
        return names

    def walk(self, survey, language, window, expect_focus=True):
        at.give_focus(self.pid, window.get_name())
        return survey.window("CardDesk", language, window, expect_focus)

    def next_window(self, frame, timeout=20.0):
        shown = at.wait_for(lambda: self.other_windows(frame.get_name()), timeout)
        if not shown:
            screenshot("no-window")
            raise AssertionError("no window came")
        return shown[-1]

    def until_gone(self, frame, window, timeout=10.0):
        if not at.wait_for(lambda: window not in self.other_windows(frame.get_name()), timeout):
            screenshot("window-stays")
            raise AssertionError(f"{window.get_name()!r} stays open")

    def read_card(self, frame, strings):
        """Card Information: the card pages fill with the card's values;
        returns the first value field."""
        card_info = find_node(frame, at.ROLE.PUSH_BUTTON, strings["card_info"])
        if card_info is None:
            raise AssertionError("no Card Information button")
        at.click(card_info)

        def first_value_field():
            for node in at.walk(frame):
                if node.get_role() == at.ROLE.TEXT and at.text_of(node):
                    return node
            return None
        value = at.wait_for(first_value_field, 30)
        if value is None:
            screenshot("no-card-values")
            raise AssertionError("the card pages show no value; CardDesk's log:\n"
                                 + (self.app.log() or "")[-3000:])
        time.sleep(1)
        return value

    def click_menu(self, frame, path):
        def opener():
            at.give_focus(self.pid, frame.get_name())
            for item in menu_item(frame, path):
                if not at.wait_for(lambda: at.has(item, at.STATE.SHOWING), 3):
                    at.key("Right")  # a submenu opens on its item's key
                    if not at.wait_for(lambda: at.has(item, at.STATE.SHOWING), 5):
                        raise AssertionError(f"the menu item {item.get_name()!r} does not show")
                at.click(item)
                time.sleep(0.3)
        return opener

    def survey(self, survey, language, strings):
        frame = self.frame(language)
        at.give_focus(self.pid, frame.get_name())
        survey.window("CardDesk", language, frame, expect_focus=False)

        # The card pages with the card's content.
        value = self.read_card(frame, strings)
        survey.window("CardDesk", language, frame, expect_focus=False)
        if FIRST_NAME[language] is not None and value.get_name() != FIRST_NAME[language]:
            survey.problems.append(f"CardDesk [{language}]: the first value field is named "
                                   f"{value.get_name()!r}, not {FIRST_NAME[language]!r}")

        for button in (strings["change_pin1"], strings["unblock_pin1"], strings["details"]):
            node = find_node(frame, at.ROLE.PUSH_BUTTON, button)
            if node is None or not at.has(node, at.STATE.SENSITIVE):
                survey.problems.append(f"CardDesk [{language}]: no enabled button {button!r}")
                continue
            if not self.open_and_walk(survey, language, frame, lambda: at.click(node)):
                survey.problems.append(f"CardDesk [{language}]: {button!r} opened nothing")

        for path in strings["menus"]:
            if not self.open_and_walk(survey, language, frame, self.click_menu(frame, path)):
                survey.problems.append(f"CardDesk [{language}]: {path} opened nothing")

        # The Services page asks for PIN1 (or tells why it cannot).
        tab = find_node(frame, at.ROLE.PAGE_TAB, strings["services"])
        self.open_and_walk(survey, language, frame, lambda: at.click(tab), expected=2)
        at.give_focus(self.pid, frame.get_name())
        survey.window("CardDesk", language, frame, expect_focus=False)

    def switch_language(self, frame, path):
        self.click_menu(frame, path)()

    def stop(self):
        self.app.stop()


STRINGS = {
    "en": {
        "card_info": "Card Information", "services": "Services",
        "start": "Start selected service(s)",
        "change_pin1": "Change PIN1", "unblock_pin1": "Unblock PIN1", "details": "Details",
        "menus": [["Settings", "Network"], ["Settings", "Card Reader"], ["Help", "About"]],
        "to_other": ["Settings", "Language", "Kaldoran"],
    },
    "kd": {
        "card_info": "Informa karton", "services": "Servisë",
        "start": "Startë izbrane servisë",
        "change_pin1": "Menjë PIN1", "unblock_pin1": "Odblokë PIN1", "details": "Detalji",
        "menus": [["Ustava", "Retë"], ["Ustava", "Lesnik karton"], ["Ajuta", "Pri"]],
        "to_other": None,
    },
}


# A services list with a service that asks for a parameter and works a while
# (the progress dialog stays up), and one without.
SERVICES = {
    "list_version": 2,
    "services": [
        {"sequence": 1, "names": {"EN": "Renew my certificates", "KD": "Obnovë certifikatë"},
         "descriptions": {"EN": "A new key pair is made on the card.",
                          "KD": "Na karti se naredi nov par kljucev."},
         "parameters": [{"name": "PHONE",
                         "labels": {"EN": "Mobile phone number", "KD": "Telefon mobil"},
                         "value": "0601234567"}],
         "script": [{"wait": 4}, {"send": "ACTION_FINISHED"}]},
        {"sequence": 2, "names": {"EN": "Update the card data", "KD": "Obnovë data karton"}},
    ],
}
SERVICE_NAMES = {"en": "Renew my certificates", "kd": "Obnovë certifikatë"}


def survey_services(survey, stack, language):
    """The Services page with a list, the parameters dialog, the progress
    dialog and the box at the end of a run."""
    strings = STRINGS[language]
    server = ServicesServer(SERVICES)
    os.makedirs(os.path.dirname(SYSTEM_SETTINGS), exist_ok=True)
    with open(SYSTEM_SETTINGS, "w", encoding="utf-8") as f:
        f.write(f"[Services]\nServerInfo={server.address}\n")
    card = tb.VirtualCard("token-services", CARD_READER)
    session = None
    try:
        session = CardDeskSession(stack, card.reader_name, language)
        frame = session.frame(language)
        at.give_focus(session.pid, frame.get_name())
        at.click(find_node(frame, at.ROLE.PAGE_TAB, strings["services"]))
        verify = session.next_window(frame)
        session.walk(survey, language, verify)
        at.xdotool("type", "--delay", "60", "1234")
        at.key("Return")
        session.until_gone(frame, verify, 20)

        service = find_node(frame, at.ROLE.CHECK_BOX, SERVICE_NAMES[language], 30)
        if service is None:
            screenshot("no-services")
            raise AssertionError("no services list; CardDesk's log:\n"
                                 + (session.app.log() or "")[-3000:])
        at.give_focus(session.pid, frame.get_name())
        survey.window("CardDesk", language, frame, expect_focus=False)
        at.click(service)
        start = find_node(frame, at.ROLE.PUSH_BUTTON, strings["start"])
        if start is None or not at.wait_for(lambda: at.has(start, at.STATE.SENSITIVE), 5):
            raise AssertionError(f"no enabled button {strings['start']!r}")

        # Parameters: walked and cancelled, then given.
        at.click(start)
        parameters = session.next_window(frame)
        session.walk(survey, language, parameters)
        at.key("Escape")
        session.until_gone(frame, parameters)
        at.click(start)
        parameters = session.next_window(frame)
        at.give_focus(session.pid, parameters.get_name())
        at.xdotool("type", "--delay", "60", "0601234567")
        at.key("Return")
        session.until_gone(frame, parameters)

        # The progress dialog while the server works, then the box.
        progress = session.next_window(frame)
        session.walk(survey, language, progress)
        session.until_gone(frame, progress, 20)
        done = session.next_window(frame)
        session.walk(survey, language, done)
        at.key("Return")
        session.until_gone(frame, done)
        if server.wait(30) != 0:
            raise AssertionError(f"the services server saw a fault: {server.record()}")
    finally:
        if session is not None:
            session.stop()
        card.stop()
        server.close()
        os.unlink(SYSTEM_SETTINGS)


def pad_profile(directory):
    """The PIN pad card, whose pad waits a few seconds at each step: a wrong
    current PIN for the change, then cancels for the unblock and the
    verification."""
    with open(tb.profile_path("token-pinpad"), encoding="utf-8") as f:
        profile = json.load(f)
    profile["token"]["pinpad"] = [
        {"keys": ["9999", "4321", "4321"], "delay": 4},
        {"cancel": True, "delay": 4},
        {"cancel": True, "delay": 4},
    ]
    path = os.path.join(directory, "token-pinpad-slow.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(profile, f)
    return path


def survey_pad(survey, stack, language):
    """The PIN pad waits of the change, the unblock and the verification,
    and the boxes that follow them."""
    strings = STRINGS[language]
    with tempfile.TemporaryDirectory() as directory:
        card = tb.VirtualCard(pad_profile(directory), CARD_READER)
        session = None
        try:
            session = CardDeskSession(stack, card.reader_name, language)
            frame = session.frame(language)
            at.give_focus(session.pid, frame.get_name())
            session.read_card(frame, strings)
            for button in (strings["change_pin1"], strings["unblock_pin1"]):
                node = find_node(frame, at.ROLE.PUSH_BUTTON, button)
                if not session.open_and_walk(survey, language, frame, lambda: at.click(node)):
                    survey.problems.append(f"CardDesk [{language}]: {button!r} opened nothing")
            tab = find_node(frame, at.ROLE.PAGE_TAB, strings["services"])
            session.open_and_walk(survey, language, frame, lambda: at.click(tab))
        finally:
            if session is not None:
                session.stop()
            card.stop()


def survey_programs(survey):
    stack = at.Stack()
    cards = []
    try:
        cards.append(tb.VirtualCard("token-ilsa", CARD_READER))
        cards.append(tb.VirtualCard("contact", CAN_READER))
        session = CardDeskSession(stack, tb.READERS[CARD_READER]["name"])
        try:
            session.survey(survey, "en", STRINGS["en"])
            session.switch_language(session.frame("en"), STRINGS["en"]["to_other"])
            session.survey(survey, "kd", STRINGS["kd"])
        except Exception as e:  # the walk cannot go on; the rest is still looked at
            survey.problems.append(f"CardDesk: {e!r}")
        finally:
            session.stop()
        for card in cards[:1]:
            card.stop()
        del cards[:1]

        for language in ("en", "kd"):
            for part in (survey_services, survey_pad):
                try:
                    part(survey, stack, language)
                except Exception as e:
                    survey.problems.append(f"CardDesk [{language}] {part.__name__}: {e!r}")

        for language, stored in (("en", clientlib.LANG_ENGLISH_US),
                                 ("kd", clientlib.LANG_KALDORAN)):
            dialog = clientlib.Dialog(tb.READERS[CAN_READER]["name"], language=stored,
                                      env=dict(stack.env, **clientlib.ACCESSIBLE))
            try:
                accessible = stack.application(dialog.client.pid)
                window = at.wait_for(lambda: next(
                    (w for w in at.windows(accessible) if at.has(w, at.STATE.SHOWING)), None))
                at.give_focus(dialog.client.pid, window.get_name())
                survey.window("eidKdUIClient", language, window)
            finally:
                dialog.finish()
    finally:
        for card in cards:
            card.stop()
        stack.stop()


class AccessibilityTree(unittest.TestCase):
    maxDiff = None

    def test_every_widget_is_named_and_every_field_labelled(self):
        survey = Survey()
        survey_programs(survey)
        survey.report()
        self.assertEqual(survey.problems, [])


if __name__ == "__main__":
    if sys.argv[1:] == ["--figures"]:
        found = Survey()
        survey_programs(found)
        found.report()
        print(f"{len(found.problems)} problems:")
        for problem in found.problems:
            print("  " + problem)
    else:
        unittest.main()
