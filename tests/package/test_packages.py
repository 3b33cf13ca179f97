#!/usr/bin/python3
"""The Debian packages: that two builds give the same bytes, what they hold,
what lintian, hardening-check and the desktop and AppStream validators say of
them, that their changelog is the version history, and their whole life on
this machine (install, upgrade, reinstall, remove, purge).

Run as root by the test command, after the other tests, with
EIDKD_PACKAGES_NEW and EIDKD_PACKAGES_AGAIN naming two directories of
packages built by scripts/package.sh --test-pki from the same tree, in two
build trees, at two times, with another umask and locale. The life-cycle
tests install into this machine's /opt/kaldor-eid and purge what they
installed; any kaldor-eid package installed before is purged first. The
older version they upgrade from is the new package with a lower Debian
revision.
"""

import glob
import gzip
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PREFIX = "/opt/kaldor-eid"
PRODUCT = "kaldor-eid-tools"
TESTBED = "kaldor-eid-testbed"
VIRTUAL = "kaldor-eid-card-middleware"
KD_LOCALE = "kd_KD.utf8"
KD_DIR = "/usr/lib/locale/kd_KD.utf8"
KD_SOURCE = os.path.join(ROOT, "resources", "locale", "kd_KD")
KD_MARK = "/var/lib/kaldor-eid-tools/kd-locale-created"
# The first month of the shipped Kaldoran locale, and of one made from
# English's definition (as older versions of the package made it).
KD_JANUARY = "Leden\u00eb"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive", LC_ALL="C.UTF-8")


def run(*args, check=True, env=None):
    result = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            env=env)
    if check and result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s" % (" ".join(args), result.returncode,
                                                       result.stdout))
    return result


def package_file(directory, name):
    files = glob.glob(os.path.join(directory, name + "_*.deb"))
    if len(files) != 1:
        raise AssertionError("%s: %d packages named %s" % (directory, len(files), name))
    return files[0]


def field(deb, name):
    return run("dpkg-deb", "-f", deb, name).stdout.strip()


def contents(deb):
    """{path: type} of a package's entries ('d' directory, '-' file, 'l' link)."""
    entries = {}
    for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
        path = line.split(None, 5)[5].split(" -> ")[0]
        entries[path[1:].rstrip("/") or "/"] = line[0]
    return entries


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(\S+ VERSION ([0-9.]+)", f.read()).group(1)


def png_size(path):
    with open(path, "rb") as f:
        header = f.read(24)
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


def status(package):
    """dpkg's status of a package ('' when dpkg knows nothing of it)."""
    result = run("dpkg-query", "-W", "-f=${Status} ${Version}", package, check=False)
    return result.stdout.strip() if result.returncode == 0 else ""


def has_kd_locale():
    return KD_LOCALE in run("locale", "-a").stdout.split()


def archived_kd_locale():
    return KD_LOCALE in run("localedef", "--list-archive", check=False).stdout.split()


def kd_months():
    """The month names that kd_KD.UTF-8 gives (the C library's own when it
    is missing)."""
    env = dict(os.environ, LC_ALL="kd_KD.UTF-8")
    return run("locale", "mon", env=env).stdout.strip().split(";")


def carddesk_language(home):
    """Starts the installed CardDesk in a Kaldoran session (LANG kd_KD.UTF-8)
    on an X server of its own and closes it; the titles of its windows and
    the language it logged."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "carddesk"))
    import carddesklib as lib

    read, write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                             "-nolisten", "tcp"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    try:
        with os.fdopen(read) as f:
            number = f.readline().strip()
        os.environ["DISPLAY"] = ":" + number
        app = lib.CardDesk(PREFIX + "/bin/CardDesk", home=home, lang="kd_KD.UTF-8")
        desktop = lib.Desktop()
        try:
            app.start()
            lib.wait_for(lambda: desktop.windows(app.process.pid))
            titles = sorted(title for title, _ in desktop.windows(app.process.pid))
            for _, window in desktop.windows(app.process.pid):
                desktop.send_delete(window)
            app.wait(10)
        finally:
            app.stop()
            desktop.close()
        logged = re.search(r"Initial GUI language = (.*)", app.log() or "")
        return titles, logged.group(1) if logged else None
    finally:
        os.environ.pop("DISPLAY", None)
        xvfb.terminate()
        xvfb.wait()


NEW = os.environ.get("EIDKD_PACKAGES_NEW", "")
AGAIN = os.environ.get("EIDKD_PACKAGES_AGAIN", "")
PROGRAMS = ("CardDesk", "eidKdUIServer", "eidKdUIClient")
METAINFO_ID = "kd.gov.eid.carddesk"
MENU_ENTRY = "kaldor-eid-carddesk.desktop"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read_debian_changelog(text):
    """[(version, [item lines])] of a Debian changelog, newest first."""
    entries = []
    for line in text.splitlines():
        header = re.match(r"^%s \(([^)]+)\) " % PRODUCT, line)
        if header:
            entries.append((header.group(1), []))
        elif line.startswith("  * ") or line.startswith("    "):
            entries[-1][1].append(line[4:] if line.startswith("  * ") else line)
    return entries


def read_history():
    """[(version, [item lines])] of resources/CHANGES.txt, newest first, in
    the changelog's layout."""
    entries = []
    with open(os.path.join(ROOT, "resources", "CHANGES.txt"), encoding="utf-8") as f:
        for line in f.read().splitlines():
            version = re.match(r"^(\d+(?:\.\d+)+)\s*$", line)
            if version:
                entries.append((version.group(1), []))
            elif entries and line.startswith("  - "):
                entries[-1][1].append(line[4:])
            elif entries and line.startswith("    "):
                entries[-1][1].append(line)
    return entries


class VersionHistory(unittest.TestCase):
    """debian/changelog is the version history; CHANGES.txt, which CardDesk
    shows, says the same."""

    def test_changelog_and_changes_agree(self):
        with open(os.path.join(ROOT, "debian", "changelog"), encoding="utf-8") as f:
            changelog = read_debian_changelog(f.read())
        history = read_history()
        self.assertEqual(changelog[0][0], project_version() + "-1")
        self.assertEqual([version.split("-")[0] for version, _ in changelog],
                         [version for version, _ in history])
        for (version, items), (_, history_items) in zip(changelog, history):
            self.assertEqual(items, history_items, version)


class Reproducible(unittest.TestCase):
    """Two builds of the same tree give the same bytes."""

    def test_two_builds_are_identical(self):
        if not NEW or not AGAIN:
            raise AssertionError("EIDKD_PACKAGES_NEW and EIDKD_PACKAGES_AGAIN must name the packages")
        names = sorted(os.listdir(NEW))
        self.assertEqual(names, sorted(os.listdir(AGAIN)))
        # The packages and their debug symbols.
        self.assertEqual(len([n for n in names if "-dbgsym_" in n]), 2, names)
        for name in names:
            first, second = os.path.join(NEW, name), os.path.join(AGAIN, name)
            print("\n%s  %s\n%s  %s (again)" % (sha256(first), name, sha256(second), name))
            if sha256(first) != sha256(second):
                diff = run("diffoscope", "--no-progress", "--text", "-", first, second,
                           check=False).stdout
                self.fail("%s differs between the two builds:\n%s" % (name, diff[:20000]))


class Packages(unittest.TestCase):
    """The packages as files."""

    @classmethod
    def setUpClass(cls):
        if not NEW:
            raise AssertionError("EIDKD_PACKAGES_NEW must name the packages")
        cls.product = package_file(NEW, PRODUCT)
        cls.testbed = package_file(NEW, TESTBED)
        cls.debug = sorted(glob.glob(os.path.join(NEW, "*-dbgsym_*.deb")))
        cls.scratch = tempfile.mkdtemp(prefix="eidkd-packages-")
        for deb, name in ((cls.product, PRODUCT), (cls.testbed, TESTBED)):
            run("dpkg-deb", "-x", deb, os.path.join(cls.scratch, name))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def tree(self, package, path=""):
        return os.path.join(self.scratch, package, path.lstrip("/"))

    def test_control_fields(self):
        arch = run("dpkg", "--print-architecture").stdout.strip()
        version = project_version() + "-1~testpki"
        for deb, name in ((self.product, PRODUCT), (self.testbed, TESTBED)):
            with self.subTest(name):
                self.assertEqual(field(deb, "Package"), name)
                # Built with the test PKI's CAs: said by the version, and the
                # file name, of both.
                self.assertEqual(field(deb, "Version"), version)
                self.assertIn("~testpki_", os.path.basename(deb))
                self.assertEqual(field(deb, "Architecture"), arch)
        depends = field(self.product, "Depends")
        # Computed from the programs, and what they need at run time.
        for needed in ("libwxgtk3.2-1", "libgcr-ui-3-1", "libssl3", "libpcsclite1", "libc6",
                       "pcscd", "locales"):
            self.assertIn(needed, depends)
        self.assertIn(VIRTUAL, field(self.product, "Recommends"))
        for name in ("Provides", "Conflicts", "Replaces"):
            self.assertEqual(field(self.testbed, name), VIRTUAL, name)
        testbed_depends = field(self.testbed, "Depends")
        for needed in ("libp11-3", "libssl3", "libpcsclite1", "pcscd", "vsmartcard-vpcd",
                       "python3-pyscard"):
            self.assertIn(needed, testbed_depends)

    def test_lintian_reports_no_error_or_warning(self):
        suppress = os.path.join(ROOT, "debian", "dbgsym.lintian-suppress")
        for deb in [self.product, self.testbed] + self.debug:
            with self.subTest(os.path.basename(deb)):
                # Overridden tags do not count; each override gives its
                # reason, in the package or (-dbgsym) in the file of tags
                # not reported.
                extra = ["--suppress-tags-from-file", suppress] if deb in self.debug else []
                result = run("lintian", "--fail-on", "error,warning", "--info", *extra, deb,
                             check=False)
                print("\nlintian %s:\n%s" % (os.path.basename(deb), result.stdout))
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertFalse([line for line in result.stdout.splitlines()
                                  if line[:3] in ("E: ", "W: ")], result.stdout)

    def test_programs_are_hardened_and_have_debug_symbols(self):
        debug = {}
        for ddeb in self.debug:
            debug.update(contents(ddeb))
        for program in PROGRAMS:
            path = self.tree(PRODUCT, PREFIX + "/bin/" + program)
            with self.subTest(program):
                # PIE, stack protector, fortify, read-only relocations and
                # immediate binding, each "yes". Debian 12's C start files
                # have no CET note, so no program of it is marked as using
                # control flow protection.
                result = run("hardening-check", "--nocfprotection", path, check=False)
                print("\n" + result.stdout.rstrip().replace(self.scratch, ""), end="")
                self.assertEqual(result.returncode, 0, result.stdout)
                for check in ("Position Independent Executable", "Stack protected",
                              "Fortify Source functions", "Read-only relocations",
                              "Immediate binding"):
                    self.assertRegex(result.stdout, r"%s: yes" % check)
                # Stripped, and its symbols in the dbgsym package under its
                # build ID, where gdb looks for them.
                self.assertNotIn(".symtab", run("readelf", "-S", "-W", path).stdout)
                build_id = re.search(r"Build ID: ([0-9a-f]+)",
                                     run("readelf", "-n", path).stdout).group(1)
                self.assertIn("/usr/lib/debug/.build-id/%s/%s.debug" % (build_id[:2], build_id[2:]),
                              debug)

    def test_appstream_metainfo(self):
        path = self.tree(PRODUCT, "/usr/share/metainfo/%s.metainfo.xml" % METAINFO_ID)
        result = run("appstreamcli", "validate", "--no-net", path, check=False)
        print("\nappstreamcli validate --no-net:\n" + result.stdout, end="")
        self.assertEqual(result.returncode, 0, result.stdout)
        self.assertFalse([line for line in result.stdout.splitlines()
                          if line[:3] in ("E: ", "W: ")], result.stdout)
        import xml.etree.ElementTree as ET
        component = ET.parse(path).getroot()
        lang = "{http://www.w3.org/XML/1998/namespace}lang"
        self.assertEqual(component.findtext("launchable"), MENU_ENTRY)
        self.assertTrue(os.path.isfile(self.tree(PRODUCT, "/usr/share/applications/" + MENU_ENTRY)))
        for name in ("name", "summary"):
            self.assertEqual(sorted(e.get(lang, "") for e in component.findall(name)), ["", "kd"])
        self.assertEqual(sorted(e.get(lang, "") for e in component.findall("description/p")),
                         ["", "kd"])
        # The menu entry's categories, and the releases of the changelog.
        with open(self.tree(PRODUCT, "/usr/share/applications/" + MENU_ENTRY), encoding="utf-8") as f:
            categories = re.search(r"^Categories=(.*)$", f.read(), re.M).group(1)
        self.assertEqual([e.text for e in component.findall("categories/category")],
                         [c for c in categories.split(";") if c])
        with open(os.path.join(ROOT, "debian", "changelog"), encoding="utf-8") as f:
            changelog = read_debian_changelog(f.read())
        releases = component.findall("releases/release")
        self.assertEqual([r.get("version") for r in releases],
                         [version.split("-")[0] for version, _ in changelog])
        self.assertEqual(releases[0].get("date"), "2026-12-18")
        self.assertEqual(len(releases[0].findall("description/ul/li")), len(
            [line for line in changelog[0][1] if not line.startswith("    ")]))

    def test_product_holds_nothing_of_the_testbed(self):
        product = contents(self.product)
        self.assertIn(PREFIX + "/bin/CardDesk", product)
        for path in product:
            self.assertNotRegex(path, r"testbed|eidkd-pkcs11|eidkd_engine|vcard|pki|profiles|"
                                      r"services_server|scripted_proxy|\.py$")
        # The two share directories only.
        testbed = contents(self.testbed)
        shared = [path for path in set(product) & set(testbed)
                  if product[path] != "d" or testbed[path] != "d"]
        self.assertEqual(shared, [])

    def test_installed_layout(self):
        product = lambda path: self.tree(PRODUCT, path)
        for program in ("CardDesk", "eidKdUIServer", "eidKdUIClient"):
            path = product(PREFIX + "/bin/" + program)
            self.assertTrue(os.access(path, os.X_OK), path)
            # The prefix the programs look in is the installed one.
            with open(path, "rb") as f:
                binary = f.read()
            # The two that name the prefix name the installed one (the
            # client finds its translations beside itself).
            if program != "eidKdUIClient":
                self.assertTrue(PREFIX.encode() in binary, program)
            self.assertFalse(b"/stage/" in binary, program)
            self.assertTrue(os.path.isfile(product("/usr/share/man/man1/%s.1.gz" % program)))
        for path in ("bin/Languages/kd/carddesk.mo", "bin/Languages/kd/uiclient.mo",
                     "bin/Languages/kd/wx.mo", "bin/help/en/index.htm", "bin/help/kd/index.htm",
                     "bin/CHANGES.txt", "share/i18n/locales/kd_KD", "share/i18n/kd-locale.sh"):
            self.assertTrue(os.path.isfile(product(PREFIX + "/" + path)), path)
        # The settings file the programs read leads to the conffile in /etc.
        self.assertEqual(os.readlink(product(PREFIX + "/etc/carddesk.ini")),
                         "/etc/kaldor-eid/carddesk.ini")
        self.assertTrue(os.path.isfile(product("/etc/kaldor-eid/carddesk.ini")))
        conffiles = run("dpkg-deb", "-I", self.product, "conffiles").stdout.split()
        self.assertEqual(sorted(conffiles), ["/etc/kaldor-eid/carddesk.ini",
                                             "/etc/xdg/autostart/kaldor-eid-ui-server.desktop"])
        for size in ICON_SIZES:
            icon = product("/usr/share/icons/hicolor/%dx%d/apps/kaldor-eid-carddesk.png"
                           % (size, size))
            self.assertEqual(png_size(icon), (size, size), icon)

        testbed = lambda path: self.tree(TESTBED, path)
        for library in ("eidkd-pkcs11.so", "eidkd_engine.so"):
            self.assertTrue(os.path.isfile(testbed(PREFIX + "/lib/" + library)), library)
        for program in ("testbed/pcsc/testbed.sh", "testbed/server/services_server.py",
                        "testbed/server/scripted_proxy.py", "testbed/card/vcard.py"):
            self.assertTrue(os.access(testbed(PREFIX + "/" + program), os.X_OK), program)
        self.assertTrue(os.path.isfile(testbed(PREFIX + "/testbed/pylib/eidkd_testbed.py")))
        self.assertTrue(os.path.isdir(testbed(PREFIX + "/testbed/card/profiles")))
        self.assertTrue(os.path.isfile(testbed(PREFIX + "/testbed/pki/server/server.pem")))
        self.assertFalse(glob.glob(testbed(PREFIX + "/testbed/**/__pycache__"), recursive=True))

    def test_desktop_entries_are_valid(self):
        menu = self.tree(PRODUCT, "/usr/share/applications/kaldor-eid-carddesk.desktop")
        autostart = self.tree(PRODUCT, "/etc/xdg/autostart/kaldor-eid-ui-server.desktop")
        for entry in (menu, autostart):
            with self.subTest(os.path.basename(entry)):
                result = run("desktop-file-validate", entry, check=False)
                self.assertEqual(result.returncode, 0, result.stdout)
                self.assertNotIn("error", result.stdout)
        with open(menu, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("Exec=%s/bin/CardDesk\n" % PREFIX, text)
        self.assertIn("Name[kd]=", text)
        self.assertIn("Comment[kd]=", text)
        with open(autostart, encoding="utf-8") as f:
            self.assertIn("Exec=%s/bin/eidKdUIServer\n" % PREFIX, f.read())

    def test_installed_changelog_is_the_version_history(self):
        with open(os.path.join(ROOT, "debian", "changelog"), encoding="utf-8") as f:
            source = read_debian_changelog(f.read())
        for name in (PRODUCT, TESTBED):
            with self.subTest(name):
                path = self.tree(name, "/usr/share/doc/%s/changelog.Debian.gz" % name)
                with gzip.open(path, "rt", encoding="utf-8") as f:
                    installed = read_debian_changelog(f.read())
                # The newest entry has the package's version and says that it
                # carries the test PKI's CAs; the rest is the source's.
                self.assertEqual(installed[0][0], field(self.product, "Version"))
                self.assertEqual(installed[0][1][:-2], source[0][1])
                self.assertIn("test PKI", installed[0][1][-2])
                self.assertEqual(installed[1:], source[1:])


class LifeCycle(unittest.TestCase):
    """Install, upgrade, reinstall, remove and purge on this machine."""

    @classmethod
    def setUpClass(cls):
        if os.getuid() != 0:
            raise AssertionError("the life-cycle tests need root")
        cls.new = package_file(NEW, PRODUCT)
        cls.testbed = package_file(NEW, TESTBED)
        # The older version: the same package with Debian revision 0.
        cls.repack = tempfile.mkdtemp(prefix="eidkd-older-")
        tree = os.path.join(cls.repack, "tree")
        run("dpkg-deb", "-R", cls.new, tree)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control, encoding="utf-8") as f:
            text = f.read()
        with open(control, "w", encoding="utf-8") as f:
            f.write(re.sub(r"^Version: (.*)-1~testpki$", r"Version: \1-0~testpki", text, flags=re.M))
        cls.old = os.path.join(cls.repack, PRODUCT + "-older.deb")
        run("dpkg-deb", "--root-owner-group", "--build", tree, cls.old)
        for name in (PRODUCT, TESTBED):
            if status(name):
                print("\npurging the %s installed before: %s" % (name, status(name)))
                run("dpkg", "--purge", name)
        # The machine's Kaldoran locale (the set-up's) is kept aside, so that
        # the tests start without one.
        cls.saved = tempfile.mkdtemp(prefix="eidkd-kd-locale-")
        cls.had_archived = archived_kd_locale()
        if os.path.isdir(KD_DIR):
            shutil.move(KD_DIR, os.path.join(cls.saved, KD_LOCALE))
        if cls.had_archived:
            run("localedef", "--delete-from-archive", KD_LOCALE)

    @classmethod
    def tearDownClass(cls):
        for name in (PRODUCT, TESTBED, "kaldor-eid-middleware-other"):
            if status(name):
                run("dpkg", "--purge", name, check=False)
        # The machine's Kaldoran locale as it was.
        shutil.rmtree(KD_DIR, ignore_errors=True)
        if archived_kd_locale():
            run("localedef", "--delete-from-archive", KD_LOCALE)
        if os.path.isdir(os.path.join(cls.saved, KD_LOCALE)):
            shutil.move(os.path.join(cls.saved, KD_LOCALE), KD_DIR)
        if cls.had_archived:
            run("localedef", "-i", "en_US", "-f", "UTF-8", "kd_KD.UTF-8")
        shutil.rmtree(cls.saved, ignore_errors=True)
        shutil.rmtree(cls.repack, ignore_errors=True)

    def apt(self, *args):
        return run("apt-get", "-y", "-q", "-o", "Dpkg::Options::=--force-confdef",
                   "-o", "Dpkg::Options::=--force-confold", *args, env=APT_ENV)

    def assertNothingLeft(self):
        for path in (PREFIX, "/etc/kaldor-eid", "/etc/xdg/autostart/kaldor-eid-ui-server.desktop",
                     "/usr/share/applications/kaldor-eid-carddesk.desktop",
                     "/usr/share/doc/" + PRODUCT, "/usr/share/doc/" + TESTBED,
                     "/var/lib/kaldor-eid-tools", "/usr/share/man/man1/CardDesk.1.gz"):
            self.assertFalse(os.path.lexists(path), path)
        self.assertFalse(glob.glob("/usr/share/icons/hicolor/*/apps/kaldor-eid-carddesk.png"))
        self.assertEqual(status(PRODUCT), "")
        self.assertEqual(status(TESTBED), "")

    def test_whole_life(self):
        new_version = field(self.new, "Version")
        old_version = field(self.old, "Version")
        self.assertEqual(run("dpkg", "--compare-versions", old_version, "lt", new_version,
                             check=False).returncode, 0)
        # A machine with the kd_KD that older versions made: English's
        # definition under Kaldoran's name, in the locale archive.
        run("localedef", "-i", "en_US", "-f", "UTF-8", "kd_KD.UTF-8")
        self.assertEqual(kd_months()[0], "January")

        # Install the older version with the testbed; apt resolves the rest.
        self.apt("install", self.old, self.testbed)
        self.assertEqual(status(PRODUCT), "install ok installed " + old_version)
        self.assertTrue(os.access(PREFIX + "/bin/CardDesk", os.X_OK))
        # The real Kaldoran locale, in a directory of its own, made by the
        # package; the archived one is gone.
        self.assertTrue(os.path.isfile(KD_DIR + "/LC_TIME"))
        self.assertFalse(archived_kd_locale())
        self.assertEqual(kd_months()[0], KD_JANUARY)
        self.assertTrue(os.path.exists(KD_MARK))

        # An upgrade of the locales package runs locale-gen, which deletes
        # the archive and rebuilds it from /etc/locale.gen: the locale stays,
        # and CardDesk starts in Kaldoran.
        run("locale-gen")
        self.assertEqual(kd_months()[0], KD_JANUARY)
        home = tempfile.mkdtemp(prefix="eidkd-carddesk-home-")
        try:
            self.assertEqual(carddesk_language(home), (["eID-KD Mezvara"], "Kaldoran"))
        finally:
            shutil.rmtree(home, ignore_errors=True)
        self.assertTrue(os.path.isfile(PREFIX + "/lib/eidkd-pkcs11.so"))
        with open(PREFIX + "/etc/carddesk.ini", encoding="utf-8") as f:
            self.assertIn("[Services]", f.read())

        # Upgrade, with the administrator's settings kept.
        with open("/etc/kaldor-eid/carddesk.ini", "a", encoding="utf-8") as f:
            f.write("[Services]\nServerInfo=127.0.0.1:4433\n")
        self.apt("install", self.new)
        self.assertEqual(status(PRODUCT), "install ok installed " + new_version)
        with open(PREFIX + "/etc/carddesk.ini", encoding="utf-8") as f:
            self.assertIn("ServerInfo=127.0.0.1:4433", f.read())

        # Reinstall: the same files back, the settings kept.
        os.remove(PREFIX + "/bin/eidKdUIClient")
        self.apt("install", "--reinstall", self.new)
        self.assertTrue(os.access(PREFIX + "/bin/eidKdUIClient", os.X_OK))
        with open(PREFIX + "/etc/carddesk.ini", encoding="utf-8") as f:
            self.assertIn("ServerInfo=127.0.0.1:4433", f.read())
        run("dpkg", "--verify", PRODUCT)

        # Remove: the programs go, the settings and the locale stay.
        self.apt("remove", PRODUCT)
        self.assertFalse(os.path.exists(PREFIX + "/bin/CardDesk"))
        self.assertTrue(os.path.isfile("/etc/kaldor-eid/carddesk.ini"))
        self.assertEqual(kd_months()[0], KD_JANUARY)

        # Purge: nothing left, and the locale it made goes with it.
        self.apt("purge", PRODUCT, TESTBED)
        self.assertNothingLeft()
        self.assertFalse(has_kd_locale())
        self.assertFalse(os.path.lexists(KD_DIR))

        # A kd_KD directory that was there before, not the package's, stays
        # as it was after the purge.
        run("sh", os.path.join(ROOT, "packaging", "kd-locale.sh"), KD_SOURCE)
        made = os.stat(KD_DIR + "/LC_TIME").st_ino
        self.apt("install", self.new, self.testbed)
        self.assertFalse(os.path.exists(KD_MARK))
        self.apt("purge", PRODUCT, TESTBED)
        self.assertNothingLeft()
        self.assertEqual(os.stat(KD_DIR + "/LC_TIME").st_ino, made)

    def test_testbed_refuses_another_card_middleware(self):
        # A stand-in for the issuer's middleware package, which provides the
        # same virtual package.
        tree = tempfile.mkdtemp(prefix="eidkd-other-")
        try:
            os.makedirs(os.path.join(tree, "root", "DEBIAN"))
            with open(os.path.join(tree, "root", "DEBIAN", "control"), "w",
                      encoding="utf-8") as f:
                f.write("Package: kaldor-eid-middleware-other\nVersion: 1.0\nArchitecture: all\n"
                        "Maintainer: eID-KD Middleware team <eid-tools@eid.gov.kd>\n"
                        "Provides: %s\nConflicts: %s\n"
                        "Description: another card middleware\n another card middleware\n"
                        % (VIRTUAL, VIRTUAL))
            other = os.path.join(tree, "other.deb")
            run("dpkg-deb", "--root-owner-group", "--build", os.path.join(tree, "root"), other)
            run("dpkg", "-i", other)
            result = run("dpkg", "-i", self.testbed, check=False)
            self.assertNotEqual(result.returncode, 0, result.stdout)
            self.assertIn("conflict", result.stdout)
            self.assertNotIn("ok installed", status(TESTBED))
            self.assertFalse(os.path.exists(PREFIX + "/lib/eidkd-pkcs11.so"))
        finally:
            run("dpkg", "--purge", "kaldor-eid-middleware-other", check=False)
            run("dpkg", "--purge", TESTBED, check=False)
            shutil.rmtree(tree, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
