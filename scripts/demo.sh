#!/bin/bash
# The demo: the product as a user gets it. Builds the two Debian packages
# (the product, with the test PKI's CAs, and the testbed), installs them with
# apt-get, starts the PC/SC testbed with virtual cards, the services test
# server, an HTTP proxy and the CAN server (with its autostart entry's own
# command line), and runs the installed CardDesk from /opt/kaldor-eid.
#
#   bash scripts/demo.sh          start it (again: rebuilds, reinstalls, restarts)
#   bash scripts/demo.sh stop     stop everything the demo started
#   bash scripts/demo.sh purge    stop it and purge the two packages
#
# Run as root. It shows on $DISPLAY when there is one; otherwise it runs an
# Xvfb server and saves screenshots.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/rootenv.sh" "$@"
# build/demo in the checkout when that is root's own; otherwise in root's
# private directory for this checkout.
if root_only_dir "$ROOT" && { [ ! -e "$ROOT/build" ] || root_only_dir "$ROOT/build"; }; then
    BUILD=$ROOT/build/demo
else
    BUILD=$(eidkd_private_dir)/build/demo
fi
RUN=$BUILD/run
PY=/usr/bin/python3
PREFIX=/opt/kaldor-eid
TESTBED=$PREFIX/testbed
AUTOSTART=/etc/xdg/autostart/kaldor-eid-ui-server.desktop

log() { echo "demo: $*"; }

stop_programs() {
    local f
    for f in "$RUN"/*.pid; do
        [ -e "$f" ] || continue
        # Each was started with setsid: end its whole process group, and wait
        # for it (a restart must not find the old X server's socket).
        local pid
        pid=$(cat "$f")
        kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        rm -f "$f"
    done
}

stop_demo() {
    stop_programs
    # The installed testbed's script, or the checkout's when it is gone.
    if [ -x "$TESTBED/pcsc/testbed.sh" ]; then
        bash "$TESTBED/pcsc/testbed.sh" stop
    else
        bash "$ROOT/testbed/pcsc/testbed.sh" stop
    fi
}

case "${1:-}" in
    stop)
        stop_demo
        log "stopped"
        exit 0
        ;;
    purge)
        stop_demo
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -q kaldor-eid-tools kaldor-eid-testbed
        log "stopped, and the packages kaldor-eid-tools and kaldor-eid-testbed purged"
        exit 0
        ;;
    "") ;;
    *) echo "usage: bash scripts/demo.sh [stop|purge]" >&2; exit 2 ;;
esac

bash "$ROOT/scripts/setup.sh"
mkdir -p "$BUILD" "$RUN"
log "building the packages (build log: $BUILD/package.log)"
bash "$ROOT/scripts/package.sh" --test-pki --out "$BUILD/packages" > "$BUILD/package.log" 2>&1 \
    || { tail -n 40 "$BUILD/package.log"; exit 1; }
mapfile -t DEBS < <(tail -n 2 "$BUILD/package.log")
log "installing ${DEBS[*]##*/} with apt-get"
# --reinstall: a rebuilt package of the same version replaces the installed one.
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "${DEBS[@]}" \
    > "$BUILD/install.log" 2>&1 || { tail -n 30 "$BUILD/install.log"; exit 1; }
dpkg-query -W -f='demo: installed ${Package} ${Version}\n' kaldor-eid-tools kaldor-eid-testbed

# A second start replaces the programs of the first; pcscd keeps running.
stop_programs > /dev/null 2>&1 || true
bash "$TESTBED/pcsc/testbed.sh" start

# The services test server, named in the system-wide settings (the package's
# conffile, edited as an administrator would: its [Services] section and two
# keys uncommented and set, its comments kept) with its certificate's
# fingerprint. It plays the demo scenario for every connection.
SERVICES_PORT=4433
SERVER_HASH=$(openssl x509 -in "$TESTBED/pki/server/server.pem" -noout -fingerprint -sha1 \
    | sed 's/.*=//; s/://g')
sed -i -e 's/^;* *\[Services\] *$/[Services]/' \
    -e "s/^;* *ServerInfo=.*/ServerInfo=127.0.0.1:$SERVICES_PORT/" \
    -e "s/^;* *ServerHash=.*/ServerHash=$SERVER_HASH/" /etc/kaldor-eid/carddesk.ini
grep -q "^ServerHash=$SERVER_HASH\$" /etc/kaldor-eid/carddesk.ini \
    || printf '[Services]\nServerInfo=127.0.0.1:%s\nServerHash=%s\n' "$SERVICES_PORT" "$SERVER_HASH" \
        >> /etc/kaldor-eid/carddesk.ini
setsid "$PY" "$TESTBED/server/services_server.py" --scenario "$TESTBED/server/scenarios/demo.json" \
    --port "$SERVICES_PORT" --connections 0 --timeout 3600 --record "$RUN/services-record.jsonl" \
    > "$RUN/services-server.log" 2>&1 < /dev/null &
echo $! > "$RUN/services-server.pid"
for _ in $(seq 1 50); do grep -q listening "$RUN/services-server.log" 2>/dev/null && break; sleep 0.1; done
log "services test server on 127.0.0.1:$SERVICES_PORT (record: $RUN/services-record.jsonl)"

# An HTTP proxy (Debian's tinyproxy) that tunnels to the services test server
# only; Settings > Network points CardDesk at it.
PROXY_PORT=3128
printf 'Port %s\nListen 127.0.0.1\nTimeout 600\nAllow 127.0.0.1\nConnectPort %s\nLogFile "%s"\nLogLevel Connect\n' \
    "$PROXY_PORT" "$SERVICES_PORT" "$RUN/tinyproxy.log" > "$RUN/tinyproxy.conf"
: > "$RUN/tinyproxy.log"
setsid /usr/bin/tinyproxy -d -c "$RUN/tinyproxy.conf" > /dev/null 2>&1 < /dev/null &
echo $! > "$RUN/tinyproxy.pid"
for _ in $(seq 1 50); do grep -q "Reloading config file finished" "$RUN/tinyproxy.log" 2>/dev/null && break; sleep 0.1; done
log "HTTP proxy tinyproxy on 127.0.0.1:$PROXY_PORT, tunnels to the test server only (log: $RUN/tinyproxy.log)"

# The card certificates' status service (OCSP), on the port their Authority
# Information Access names: the testbed's responder running the real
# `openssl ocsp`, which knows Ilsa's certificates as good.
OCSP_PORT=8790
rm -f "$RUN/ocsp.port"
setsid "$PY" "$TESTBED/server/ocsp_responder.py" --port "$OCSP_PORT" --mode real \
    --port-file "$RUN/ocsp.port" --record "$RUN/ocsp-record.jsonl" \
    > "$RUN/ocsp-responder.log" 2>&1 < /dev/null &
echo $! > "$RUN/ocsp-responder.pid"
for _ in $(seq 1 100); do [ -s "$RUN/ocsp.port" ] && break; sleep 0.1; done
log "OCSP responder (openssl ocsp) on 127.0.0.1:$OCSP_PORT (record: $RUN/ocsp-record.jsonl)"

# A display: the user's, or a virtual one.
if [ -z "${DISPLAY:-}" ]; then
    export DISPLAY=:99
    if [ ! -e /tmp/.X11-unix/X99 ]; then
        Xvfb :99 -screen 0 1280x1024x24 -nolisten tcp > "$RUN/xvfb.log" 2>&1 &
        echo $! > "$RUN/xvfb.pid"
        for _ in $(seq 1 50); do [ -e /tmp/.X11-unix/X99 ] && break; sleep 0.1; done
    fi
    HEADLESS=1
else
    HEADLESS=0
fi

# The citizen's card in the first reader (it also answers the commands of the
# demo's renewal service); the same card in the second
# reader, which has a PIN pad whose keys the card's profile types; a card in
# a contactless reader, whose CAN (123456) the PKCS#11 module asks the CAN
# server for.
# The citizen's certificates end 30 days from today (made now by the test
# PKI's script, with the card's own keys), so that the card pages show the
# early expiry notice.
EXPIRY=$(date -u -d "+30 days" +%Y-%m-%d)
bash "$TESTBED/pki/make-dated-card.sh" "$RUN/dated" "$EXPIRY"
"$PY" - "$TESTBED/card/profiles/token-services.json" "$RUN/token-services-dated.json" "$RUN/dated" <<'PYEOF'
import json, sys
profile = json.load(open(sys.argv[1]))
for token in profile["token"]["tokens"]:
    for item in token["objects"]:
        for kind in ("auth", "sign"):
            if item.get("file") == "pki/cards/ilsa-dravek/%s.der" % kind:
                item["file"] = "%s/%s.der" % (sys.argv[3], kind)
json.dump(profile, open(sys.argv[2], "w"), indent=1)
PYEOF
setsid "$PY" "$TESTBED/pylib/eidkd_testbed.py" "$RUN/token-services-dated.json" --reader 0 \
    > "$RUN/card.log" 2>&1 < /dev/null &
echo $! > "$RUN/card.pid"
setsid "$PY" "$TESTBED/pylib/eidkd_testbed.py" token-pinpad-demo --reader 1 \
    > "$RUN/card-pinpad.log" 2>&1 < /dev/null &
echo $! > "$RUN/card-pinpad.pid"
setsid "$PY" "$TESTBED/pylib/eidkd_testbed.py" token-contactless --reader 2 \
    > "$RUN/card-contactless.log" 2>&1 < /dev/null &
echo $! > "$RUN/card-contactless.pid"
PYTHONPATH=$TESTBED/pylib "$PY" -c '
import eidkd_testbed as tb
tb.wait_card(tb.READERS[0]["name"], True)
tb.wait_card(tb.READERS[1]["name"], True)
tb.wait_card(tb.READERS[2]["name"], True)
for r in tb.READERS:
    state, atr = tb.reader_state(r["name"])
    print("demo: reader %-84r %s" % (r["name"], ("card, ATR " + atr.hex(" ").upper()) if atr else "empty"))
'

# The CAN server, started as the desktop session would start it: with the
# command line of the package's autostart entry.
SERVER_COMMAND=$(sed -n 's/^Exec=//p' "$AUTOSTART")
read -r -a server_argv <<< "$SERVER_COMMAND"
setsid "${server_argv[@]}" > /dev/null 2>&1 < /dev/null &
echo $! > "$RUN/eidKdUIServer.pid"
log "CAN server started with the autostart entry's command line: $SERVER_COMMAND"
log "the card through the installed PKCS#11 module (pkcs11-tool):"
pkcs11-tool --module "$PREFIX/lib/eidkd-pkcs11.so" --slot-index 0 --list-objects --type cert 2>&1 \
    | sed 's/^/demo:   /' | head -n 20 || true
# CardDesk keeps its settings and log in a home of the demo's own, where the
# citizen's reader is the preferred one: with two cards in the readers,
# "Card Information" reads that card instead of asking which.
CARDDESK_HOME=$RUN/carddesk-home
rm -rf "$CARDDESK_HOME"
mkdir -p "$CARDDESK_HOME"
printf 'PreferedReader=%s\n' "Kaldor Test Reader 00 00" > "$CARDDESK_HOME/.CardDesk"
# The display's credentials stay reachable under the other home.
if [ -z "${XAUTHORITY:-}" ] && [ -f "$HOME/.Xauthority" ]; then export XAUTHORITY=$HOME/.Xauthority; fi
MENU_COMMAND=$(sed -n 's/^Exec=//p' /usr/share/applications/kaldor-eid-carddesk.desktop)
HOME=$CARDDESK_HOME setsid "$MENU_COMMAND" > "$RUN/carddesk.out" 2>&1 < /dev/null &
echo $! > "$RUN/CardDesk.pid"
log "the installed CardDesk ($MENU_COMMAND, as its menu entry starts it) runs on $DISPLAY"
log "(settings and log in $CARDDESK_HOME)"
sleep 3

if [ $HEADLESS = 1 ]; then
    import -display "$DISPLAY" -window root "$BUILD/screenshot.png"
    log "no display: running on Xvfb $DISPLAY; screenshot saved to $BUILD/screenshot.png"
    # As a user would: click "Card Information" on the Welcome page.
    WINDOW=$(xdotool search --onlyvisible --name "eID-KD Middleware" 2>/dev/null | head -n 1 || true)
    if [ -n "$WINDOW" ]; then
        xdotool mousemove --window "$WINDOW" 224 333 click 1
        sleep 2
        import -display "$DISPLAY" -window root "$BUILD/screenshot-card.png"
        log "after a click on \"Card Information\": $BUILD/screenshot-card.png (the expiry notice"
        log "under the validity: the certificates end on $EXPIRY)"
        # "Details" by the keyboard, as the page's reading order has it: from
        # the first field past the other five and "Export Certificate".
        xdotool windowfocus "$WINDOW"; sleep 0.3
        for _ in $(seq 1 7); do xdotool key Tab; done
        xdotool key Return
        sleep 1
        import -display "$DISPLAY" -window root "$BUILD/screenshot-details.png"
        log "the authentication certificate's \"Details\": $BUILD/screenshot-details.png"
        # "Check Now", the sixth stop from the subject (past the validity and
        # the status row), asks the status service.
        for _ in $(seq 1 6); do xdotool key Tab; done
        xdotool key space
        sleep 3
        import -display "$DISPLAY" -window root "$BUILD/screenshot-status.png"
        xdotool key Escape
        sleep 0.5
        log "\"Check Now\" in the details: $BUILD/screenshot-status.png ($(grep -c request "$RUN/ocsp-record.jsonl" 2>/dev/null || echo 0) OCSP request(s))"
        # Settings > Network: "Manual proxy configuration" ticked, the proxy
        # typed in as a user would, then OK.
        xdotool mousemove --window "$WINDOW" 34 12 click 1
        sleep 0.5
        xdotool mousemove --window "$WINDOW" 58 62 click 1
        DIALOG=
        for _ in $(seq 1 50); do
            DIALOG=$(xdotool search --onlyvisible --name "^Network Settings\$" 2>/dev/null | head -n 1 || true)
            [ -n "$DIALOG" ] && break
            sleep 0.1
        done
        if [ -n "$DIALOG" ]; then
            xdotool windowfocus "$DIALOG"; sleep 0.3
            xdotool mousemove --window "$DIALOG" 23 70 click 1
            sleep 0.3
            xdotool mousemove --window "$DIALOG" 181 105 click 1
            xdotool type --delay 60 127.0.0.1
            xdotool mousemove --window "$DIALOG" 392 105 click 1
            xdotool type --delay 60 "$PROXY_PORT"
            sleep 0.5
            import -display "$DISPLAY" -window root "$BUILD/screenshot-network.png"
            xdotool mousemove --window "$DIALOG" 391 179 click 1
            sleep 1
        fi
        log "Settings > Network, the proxy 127.0.0.1:$PROXY_PORT set: $BUILD/screenshot-network.png"
        # Then the Services tab. The card engine looks at every card of the
        # module, so the contactless card's CAN is asked for first (once: the
        # CAN server keeps it while the card stays). Then PIN1, and the list.
        xdotool mousemove --window "$WINDOW" 287 48 click 1
        type_into() { # window class, text
            local w=
            for _ in $(seq 1 50); do
                w=$(xdotool search --onlyvisible --class "$1" 2>/dev/null | grep -v "^$WINDOW\$" | head -n 1 || true)
                [ -n "$w" ] && break
                sleep 0.1
            done
            [ -n "$w" ] || return 0
            xdotool windowfocus "$w"; sleep 0.3
            xdotool type --delay 60 "$2"; xdotool key Return
        }
        type_into eidKdUIClient 123456
        sleep 1
        type_into CardDesk 1234
        sleep 4
        import -display "$DISPLAY" -window root "$BUILD/screenshot-services.png"
        log "after PIN1 on the Services page: $BUILD/screenshot-services.png"
        # The renewal service: ticked, started, its phone number typed; the
        # card issuer's message, then the success box, each answered.
        xdotool mousemove --window "$WINDOW" 29 198 click 1
        sleep 0.5
        xdotool mousemove --window "$WINDOW" 493 549 click 1
        sleep 1
        import -display "$DISPLAY" -window root "$BUILD/screenshot-parameters.png"
        type_into CardDesk 0601234567
        sleep 4
        import -display "$DISPLAY" -window root "$BUILD/screenshot-renewed.png"
        type_into CardDesk ""
        sleep 1
        import -display "$DISPLAY" -window root "$BUILD/screenshot-run-done.png"
        type_into CardDesk ""
        sleep 1
        log "the renewal service run: $BUILD/screenshot-parameters.png, $BUILD/screenshot-renewed.png,"
        log "$BUILD/screenshot-run-done.png (record: $RUN/services-record.jsonl)"
        log "through the proxy: $(grep -c 'Request.*CONNECT' "$RUN/tinyproxy.log" || true) CONNECT request(s) in $RUN/tinyproxy.log"
        # Help > Save support report..., saved where the file dialog is told.
        REPORT=$RUN/carddesk-support-report.txt
        rm -f "$REPORT"
        xdotool windowfocus "$WINDOW"; sleep 0.3
        xdotool key alt+h; sleep 0.5; xdotool key s
        sleep 1.5
        xdotool key ctrl+a; xdotool type --delay 30 "$REPORT"; xdotool key Return
        sleep 1.5
        import -display "$DISPLAY" -window root "$BUILD/screenshot-report.png"
        type_into CardDesk ""
        sleep 0.5
        if [ -s "$REPORT" ]; then
            log "Help > Save support report...: $REPORT ($(wc -l < "$REPORT") lines), $BUILD/screenshot-report.png"
        else
            log "Help > Save support report...: no report was written (see $BUILD/screenshot-report.png)"
        fi
    fi
fi
log "the testbed runs: pcscd, Ilsa Dravek's card in \"Kaldor Test Reader 00 00\" (PIN1 1234, PIN2 123456,"
log "PUK 12345678; its certificates end on $EXPIRY) and a card in the contactless reader (CAN 123456)."
log "PIN pad: the same card in \"Kaldor Test Reader 00 01\" (choose it in Settings > Card Reader);"
log "its pad types, two seconds after each request and in this order: Change PIN1 (1234 to 2468),"
log "Change PIN2 (123456 to 135790), Change PUK (to 87654321), Unblock PIN1 (back to 1234),"
log "Unblock PIN2 (back to 123456). On Ilsa's card in the first reader you type the PINs yourself."
log "Services: the test server lists two services after PIN1 (1234) on the Services page;"
log "\"Renew my certificates\" asks for a phone number, resets the card, sends it four commands and"
log "ends with a message; \"Update the card data\" resets the card and ends without one."
log "Proxy: Settings > Network, \"Manual proxy configuration\", server 127.0.0.1, port $PROXY_PORT (tinyproxy);"
log "\"No proxy\" connects directly."
log "installed: the programs in $PREFIX, the menu entry /usr/share/applications/kaldor-eid-carddesk.desktop,"
log "the CAN server's autostart entry $AUTOSTART, the settings /etc/kaldor-eid/carddesk.ini."
log "to stop it: bash scripts/demo.sh stop; to remove the packages as well: bash scripts/demo.sh purge"
