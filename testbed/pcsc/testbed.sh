#!/bin/bash
# Starts and stops the PC/SC part of the testbed: the real pcscd with the
# vpcd virtual reader driver and our own reader configuration.
#
#   testbed.sh start    start pcscd (as root) and wait until the readers are listed
#   testbed.sh stop     stop the pcscd that this script started
#   testbed.sh status   say whether it runs
#
# pcscd always serves /run/pcscd/pcscd.comm, so one testbed runs per machine.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RUNDIR=${EIDKD_TESTBED_RUNDIR:-/run/eidkd-testbed}
PIDFILE=$RUNDIR/pcscd.pid
LOG=$RUNDIR/pcscd.log
COMM=/run/pcscd/pcscd.comm
DRIVER=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
PY=/usr/bin/python3

say() { echo "testbed: $*"; }
die() { echo "testbed: $*" >&2; exit 1; }

ours_running() {
    [ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null
}

other_pcscd() {
    # A pcscd that we did not start and that is alive.
    local pid
    for pid in $(pgrep -x pcscd || true); do
        if ! ours_running || [ "$pid" != "$(cat "$PIDFILE")" ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

wait_readers() {
    local i
    for i in $(seq 1 100); do
        if "$PY" - <<'PYEOF' 2>/dev/null
import sys
from smartcard.scard import SCardEstablishContext, SCardListReaders, SCardReleaseContext, SCARD_SCOPE_USER
hr, ctx = SCardEstablishContext(SCARD_SCOPE_USER)
if hr != 0:
    sys.exit(1)
hr, readers = SCardListReaders(ctx, [])
SCardReleaseContext(ctx)
sys.exit(0 if hr == 0 and len(readers) >= 4 else 1)
PYEOF
        then
            return 0
        fi
        sleep 0.1
    done
    return 1
}

start() {
    [ "$(id -u)" = 0 ] || die "pcscd must be started as root"
    [ -f "$DRIVER" ] || die "the vpcd driver is missing ($DRIVER): run scripts/setup.sh"
    if ours_running; then
        say "pcscd already runs (pid $(cat "$PIDFILE"))"
        wait_readers || die "pcscd runs but lists no virtual readers"
        return 0
    fi
    local other
    if other=$(other_pcscd); then
        die "another pcscd (pid $other) owns /run/pcscd; stop it first (the test command stops a socket-activated system pcscd by itself)"
    fi
    mkdir -p "$RUNDIR" /run/pcscd
    chmod 755 "$RUNDIR"
    # Leftovers of a pcscd that died: nobody answers on them.
    rm -f "$COMM" /run/pcscd/pcscd.pid
    install -m 644 "$DRIVER" "$RUNDIR/libifdvpcd-1.so"
    install -m 644 "$DRIVER" "$RUNDIR/libifdvpcd-2.so"
    mkdir -p "$RUNDIR/reader.conf.d"
    sed "s#@RUNDIR@#$RUNDIR#g" "$HERE/readers.conf.in" > "$RUNDIR/reader.conf.d/eidkd-testbed"
    setsid pcscd --foreground --config "$RUNDIR/reader.conf.d" --info > "$LOG" 2>&1 < /dev/null &
    echo $! > "$PIDFILE"
    if ! wait_readers; then
        tail -n 20 "$LOG" >&2 || true
        stop
        die "pcscd did not list the virtual readers within 10 s"
    fi
    say "pcscd runs (pid $(cat "$PIDFILE")), readers listed; log: $LOG"
}

stop() {
    if ours_running; then
        local pid
        pid=$(cat "$PIDFILE")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null || true
        say "pcscd stopped"
    fi
    rm -f "$PIDFILE"
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status)
        if ours_running; then say "pcscd runs (pid $(cat "$PIDFILE"))"; else say "not running"; exit 1; fi ;;
    *) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
