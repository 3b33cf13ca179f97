"""The memory scan of a program under test (tests/carddesk/memory_scan.h),
for the tests of eidKdUIClient and eidKdUIServer.

The program runs on a heap that keeps what is freed (kept_heap.cpp, preloaded
where the build is not sanitized), so that a copy of a secret freed unwiped
stays where the scan finds it."""

import json
import os
import subprocess


def kept_heap_env():
    """The environment entries that preload the kept heap, if the build has it."""
    library = os.environ.get("EIDKD_KEPT_HEAP")
    return {"LD_PRELOAD": library} if library else {}


def copies(pid, value):
    """The copies of `value` in the process's writable memory: a dict with
    the counts "utf8", "wide", "unlocked" (those outside locked memory) and
    "outside_secure" (those beside a secret field's own locked copy),
    and "copies", their description."""
    out = subprocess.run([os.environ["EIDKD_MEMORY_SCAN"], str(pid), value],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return json.loads(out)
