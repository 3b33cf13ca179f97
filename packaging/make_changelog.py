#!/usr/bin/python3
"""Writes a package's Debian changelog from the version history.

    make_changelog.py --changes resources/CHANGES.txt --dates packaging/debian/release-dates
        --package NAME --maintainer "Name <address>" --revision N [--test-pki]

One entry per version of CHANGES.txt, newest first, with its items as the
entry's items. The newest version gets the given Debian revision, the older
ones revision 1. With --test-pki the newest entry is versioned
<version>-<revision>~testpki and says that the package carries the test PKI's
CA certificates. Exit status 2 when the history cannot be read or a version
has no release date.
"""

import argparse
import re
import sys

VERSION_LINE = re.compile(r"^(\d+(?:\.\d+)+)\s*$")


def read_history(path):
    """[(version, [item lines])], in the file's order (newest first)."""
    versions = []
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            match = VERSION_LINE.match(line)
            if match:
                versions.append((match.group(1), []))
            elif versions and line.startswith("  - "):
                versions[-1][1].append("  * " + line[4:])
            elif versions and line.startswith("    ") and versions[-1][1]:
                versions[-1][1].append(line)
            elif versions and line.strip():
                raise ValueError("%s: unexpected line %r" % (path, line))
    if not versions:
        raise ValueError("%s: no version" % path)
    return versions


def read_dates(path):
    dates = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                version, date = line.split(" ", 1)
                dates[version] = date
    return dates


def changelog(history, dates, package, maintainer, revision, test_pki):
    entries = []
    for index, (version, items) in enumerate(history):
        if version not in dates:
            raise ValueError("no release date for %s" % version)
        debian_version = "%s-%s" % (version, revision if index == 0 else 1)
        items = list(items)
        if index == 0 and test_pki:
            debian_version += "~testpki"
            items.append("  * Built with the test PKI's CA certificates, whose private keys are\n"
                         "    public: for the testbed only, never for real cards.")
        entries.append("%s (%s) stable; urgency=medium\n\n%s\n\n -- %s  %s\n"
                       % (package, debian_version, "\n".join(items), maintainer,
                          dates[version]))
    return "\n".join(entries)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--changes", required=True)
    parser.add_argument("--dates", required=True)
    parser.add_argument("--package", required=True)
    parser.add_argument("--maintainer", required=True)
    parser.add_argument("--revision", type=int, default=1)
    parser.add_argument("--test-pki", action="store_true")
    args = parser.parse_args()
    try:
        text = changelog(read_history(args.changes), read_dates(args.dates), args.package,
                         args.maintainer, args.revision, args.test_pki)
    except (OSError, ValueError) as error:
        print("make_changelog: %s" % error, file=sys.stderr)
        return 2
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
