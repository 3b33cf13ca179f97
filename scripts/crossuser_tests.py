"""Writes the ctest file of the test command's cross-user pass, which root runs.

Reads the selected tests as ctest lists them (`ctest --show-only=json-v1`,
run by the test user in its build tree) and prints a CTestTestfile.cmake with
the same tests, for root to run in a directory of its own. The build tree is
the test user's, so nothing in it may decide what root runs: every test must
run a Python script of the sources with the system's Python, and its
environment may not name programs or libraries to load. Anything else is
refused (exit status 1), and the pass fails.

    crossuser_tests.py --sources DIR --build DIR < tests.json > CTestTestfile.cmake
"""

import argparse
import json
import os
import re
import sys

PYTHON = "/usr/bin/python3"
# Environment variables a test may not set: they make a program load code.
FORBIDDEN = re.compile(r"^(LD_.*|PATH|BASH_ENV|ENV|IFS|PERL.*|GCONV_PATH|LOCPATH|NLSPATH|"
                       r"PYTHON(?!PATH$|DONTWRITEBYTECODE$).*)$")


def inside(path, directory):
    path, directory = os.path.realpath(path), os.path.realpath(directory)
    return os.path.commonpath([path, directory]) == directory


def bracket(text):
    """text as a cmake bracket argument, which takes it literally."""
    level = 1
    while "]" + "=" * level + "]" in text:
        level += 1
    return "[" + "=" * level + "[" + text + "]" + "=" * level + "]"


def check(test, sources, build):
    """The problems of one listed test (empty when root may run it)."""
    problems = []
    command = test.get("command") or []
    if len(command) < 2 or command[0] != PYTHON:
        problems.append(f"does not run {PYTHON} with a script: {command}")
    elif not (inside(command[1], sources) and os.path.isfile(command[1])) or inside(command[1], build):
        problems.append(f"its script is not a file of the sources {sources}: {command[1]}")
    for prop in test.get("properties", []):
        if prop["name"] != "ENVIRONMENT":
            continue
        for entry in prop["value"]:
            name, _, value = entry.partition("=")
            if FORBIDDEN.match(name):
                problems.append(f"sets {name}")
            elif name == "PYTHONPATH":
                for p in value.split(":"):
                    if p and (not inside(p, sources) or inside(p, build)):
                        problems.append(f"PYTHONPATH has {p}, outside the sources")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sources", required=True)
    parser.add_argument("--build", required=True)
    args = parser.parse_args()
    tests = json.load(sys.stdin).get("tests", [])
    out = ["# The cross-user tests, written by scripts/crossuser_tests.py."]
    refused = False
    for test in tests:
        problems = check(test, args.sources, args.build)
        if problems:
            refused = True
            for p in problems:
                print(f"crossuser_tests: {test.get('name')}: {p}", file=sys.stderr)
            continue
        name = bracket(test["name"])
        out.append(f"add_test({name} {' '.join(bracket(a) for a in test['command'])})")
        props = []
        for prop in test.get("properties", []):
            value = prop["value"]
            if prop["name"] in ("ENVIRONMENT", "LABELS", "RESOURCE_LOCK"):
                props.append(f"{prop['name']} {bracket(';'.join(v.replace(';', chr(92) + ';') for v in value))}")
            elif prop["name"] == "TIMEOUT":
                props.append(f"TIMEOUT {float(value):g}")
        if props:
            out.append(f"set_tests_properties({name} PROPERTIES {' '.join(props)})")
    if refused:
        return 1
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
