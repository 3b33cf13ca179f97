#!/usr/bin/python3
"""Scripted stand-in for eidKdUIClient, installed where the test build of the
server starts its dialog program.

It records its command line and what happens in standin.log beside bin/, and
follows the steps in standin.json there:
  ["connect"]            connect to the -p port and exchange hellos
  ["uistarted"]          send UISTARTED# and read the reply
  ["set", CAN]           send SET#<reader>#<CAN> and read the reply
  ["close"]              close the connection
  ["sleep", seconds]
  ["mark", name]         record a named moment
  ["wait_file", path]    wait (up to 30 s) until the file exists
"""

import json
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))
LOG = os.path.join(HERE, "standin.log")
CONTROL = os.path.join(HERE, "standin.json")


def record(**fields):
    fields["pid"] = os.getpid()
    with open(LOG, "a") as f:
        f.write(json.dumps(fields) + "\n")


def option(name, default=None):
    args = sys.argv[1:]
    for i, a in enumerate(args):
        if a == name and i + 1 < len(args):
            return args[i + 1]
    return default


def main():
    record(argv=sys.argv[1:], start=time.time())
    with open(CONTROL) as f:
        steps = json.load(f)["steps"]
    port = int(option("-p", "0"))
    reader = option("-r", "")
    sock = None
    replies = []
    try:
        for step in steps:
            op = step[0]
            if op == "connect":
                sock = socket.create_connection(("127.0.0.1", port), timeout=30)
                sock.sendall(b"eidKDUI Client Hello")
                replies.append(sock.recv(4096).decode("latin-1"))
            elif op == "uistarted":
                sock.sendall(b"eidKDUI Client CMD: UISTARTED#")
                replies.append(sock.recv(4096).decode("latin-1"))
            elif op == "set":
                msg = "eidKDUI Client CMD: SET#%s#%s" % (reader, step[1])
                sock.sendall(msg.encode("utf-8", "surrogateescape"))
                replies.append(sock.recv(4096).decode("latin-1"))
            elif op == "close":
                sock.close()
                sock = None
            elif op == "sleep":
                time.sleep(step[1])
            elif op == "mark":
                record(mark=step[1], time=time.time())
            elif op == "wait_file":
                deadline = time.time() + 30
                while not os.path.exists(step[1]) and time.time() < deadline:
                    time.sleep(0.02)
    except OSError as e:
        record(error=str(e))
    finally:
        if sock is not None:
            sock.close()
        record(end=time.time(), replies=replies)


main()
