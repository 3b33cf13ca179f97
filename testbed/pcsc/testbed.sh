#!/bin/bash
# Starts and stops the PC/SC part of the testbed: the real pcscd with the
# vpcd virtual reader driver and our own reader configuration.
#
#   testbed.sh start [N]   start pcscd (as root) and wait until the readers are listed;
#                          with N > 1 also the shards 1 .. N-1 (below)
#   testbed.sh stop        stop the pcscd (and the shards) that this script started
#   testbed.sh stop-shards stop the shards 1 .. N-1 alone
#   testbed.sh status      say whether it runs
#
# Shard 0 is the pcscd of /run/pcscd/pcscd.comm, whose readers' cards connect
# on the vpcd ports 0x9C40/0x9C41 and 0x9C50/0x9C51. Shard K > 0 is a pcscd of
# its own with the same four readers, its cards on those ports + K * 256, handed
# its socket $RUNDIR/shard-K/pcscd.comm the way systemd hands one over (so that
# it leaves the files of /run/pcscd alone); a client reaches it with
# PCSCLITE_CSOCK_NAME set to that socket. Shards share nothing, so tests in
# different shards run at the same time. One testbed runs per machine.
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
    local ours
    ours=$(cat "$PIDFILE" "$RUNDIR"/shard-*/pcscd.pid 2>/dev/null || true)
    for pid in $(pgrep -x pcscd || true); do
        if ! grep -qx "$pid" <<< "$ours"; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}

# wait_readers [SOCKET]
wait_readers() {
    local i
    for i in $(seq 1 100); do
        if env ${1:+PCSCLITE_CSOCK_NAME="$1"} "$PY" - <<'PYEOF' 2>/dev/null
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

shard_socket() { echo "$RUNDIR/shard-$1/pcscd.comm"; }

# start_shard K: shard K's pcscd, listening on its own socket.
start_shard() {
    local k=$1 dir=$RUNDIR/shard-$1 offset=$(($1 * 256))
    local socket=$dir/pcscd.comm
    if [ -f "$dir/pcscd.pid" ] && kill -0 "$(cat "$dir/pcscd.pid")" 2>/dev/null; then
        wait_readers "$socket" || die "shard $k: pcscd runs but lists no virtual readers"
        return 0
    fi
    rm -rf "$dir"
    mkdir -p "$dir/reader.conf.d"
    chmod 755 "$dir"
    install -m 644 "$DRIVER" "$dir/libifdvpcd-1.so"
    install -m 644 "$DRIVER" "$dir/libifdvpcd-2.so"
    sed -e "s#@RUNDIR@#$dir#g" \
        -e "s#0x9C40#$(printf '0x%X' $((0x9C40 + offset)))#g" \
        -e "s#0x9C50#$(printf '0x%X' $((0x9C50 + offset)))#g" \
        "$HERE/readers.conf.in" > "$dir/reader.conf.d/eidkd-testbed"
    # Socket activation: the listening socket is descriptor 3 of pcscd, which
    # then does not look at (or remove) /run/pcscd/pcscd.comm.
    setsid "$PY" -c '
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
s.listen(64)
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.environ["LISTEN_FDS"] = "1"
os.environ["LISTEN_PID"] = str(os.getpid())
os.execv("/usr/sbin/pcscd", ["pcscd", "--foreground", "--config", sys.argv[2], "--info"])
' "$socket" "$dir/reader.conf.d" > "$dir/pcscd.log" 2>&1 < /dev/null &
    echo $! > "$dir/pcscd.pid"
    if ! wait_readers "$socket"; then
        tail -n 20 "$dir/pcscd.log" >&2 || true
        die "shard $k: pcscd did not list the virtual readers within 10 s"
    fi
    say "shard $k: pcscd runs (pid $(cat "$dir/pcscd.pid")) on $socket, cards on the ports + $offset"
}

stop_pid() {
    local pid=$1
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
}

stop_shards() {
    local dir
    for dir in "$RUNDIR"/shard-*; do
        [ -d "$dir" ] || continue
        if [ -f "$dir/pcscd.pid" ]; then
            stop_pid "$(cat "$dir/pcscd.pid")"
            say "${dir##*/}: pcscd stopped"
        fi
        rm -rf "$dir"
    done
}

stop() {
    if ours_running; then
        stop_pid "$(cat "$PIDFILE")"
        say "pcscd stopped"
    fi
    rm -f "$PIDFILE"
    stop_shards
}

case "${1:-}" in
    start)
        start
        for k in $(seq 1 $((${2:-1} - 1))); do start_shard "$k"; done ;;
    stop) stop ;;
    stop-shards) stop_shards ;;
    status)
        if ours_running; then say "pcscd runs (pid $(cat "$PIDFILE"))"; else say "not running"; exit 1; fi ;;
    *) echo "usage: $0 start [N]|stop|stop-shards|status" >&2; exit 2 ;;
esac
