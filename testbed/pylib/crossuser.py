"""Running the two sides of a test as two different unprivileged users.

The programs must refuse peers and files of another user. To show it, a test
starts one side as the first test user and the other side as the second one.
That needs root: such tests carry the ctest label "crossuser", and the test
command runs them as root (after the other tests, which run as the first test
user) with EIDKD_TEST_USER, EIDKD_TEST_USER2 and EIDKD_CROSS_USER_REQUIRED=1
set. Root itself only starts processes through runuser and reads; everything
the sides write, they write as their own user. Root runs only what the test
user cannot change: such a test is a Python script of the sources, run by
/usr/bin/python3 (scripts/crossuser_tests.py refuses any other), and it starts
every program of the build tree through run_as or popen_as.

Outside the test command (a developer running one test by hand, not as root)
such a test skips; inside it, where EIDKD_CROSS_USER_REQUIRED is set, a test
that cannot run is a failure.
"""

import os
import pwd
import subprocess
import unittest

BASE_PATH = "/usr/local/bin:/usr/bin:/bin"
# Variables passed on to the sides, besides the ones a caller gives.
PASSED_ON = ("DISPLAY", "LANG", "PYTHONPATH", "PYTHONDONTWRITEBYTECODE", "LSAN_OPTIONS",
             "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def required():
    return os.environ.get("EIDKD_CROSS_USER_REQUIRED") == "1"


def users(test):
    """(first, second) test user names, or skips the test (fails it when the
    test command requires cross-user tests to run)."""
    first = os.environ.get("EIDKD_TEST_USER", "")
    second = os.environ.get("EIDKD_TEST_USER2", "")
    problem = None
    if os.getuid() != 0:
        problem = "needs root to run processes as two users"
    elif not first or not second:
        problem = "EIDKD_TEST_USER and EIDKD_TEST_USER2 are not set"
    else:
        for name in (first, second):
            try:
                pwd.getpwnam(name)
            except KeyError:
                problem = f"no user {name}"
    if problem:
        if required():
            test.fail(f"cross-user test cannot run: {problem}")
        raise unittest.SkipTest(problem)
    return first, second


def uid_of(user):
    return pwd.getpwnam(user).pw_uid


def command_as(user, argv, env=None):
    """argv wrapped to run as `user`, with a clean environment: HOME of that
    user, the variables of PASSED_ON that are set here, and `env`."""
    home = pwd.getpwnam(user).pw_dir
    variables = {"PATH": BASE_PATH, "HOME": home}
    for name in PASSED_ON:
        if name in os.environ:
            variables[name] = os.environ[name]
    variables.update(env or {})
    return ["runuser", "-u", user, "--", "env", "-i"] + [f"{k}={v}" for k, v in variables.items()] + list(argv)


def run_as(user, argv, env=None, **kwargs):
    """subprocess.run of argv as `user` (see command_as)."""
    return subprocess.run(command_as(user, argv, env), **kwargs)


def popen_as(user, argv, env=None, **kwargs):
    """subprocess.Popen of argv as `user` (see command_as). runuser stays the
    parent of the program and passes signals on to it."""
    return subprocess.Popen(command_as(user, argv, env), **kwargs)


def program_pid(runuser_pid):
    """The program that runuser started: its one child, or None while there
    is none yet."""
    try:
        with open(f"/proc/{runuser_pid}/task/{runuser_pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    return int(children[0]) if len(children) == 1 else None


def stop(proc, timeout=5):
    """Ends a process started with popen_as: SIGTERM, then SIGKILL after
    `timeout` seconds."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
