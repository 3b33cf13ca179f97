# Shared by the test and benchmark commands (sourced): set-up, configure,
# build and stage one variant as the test user, start the PC/SC testbed and an
# X server, and stop what was started on the way out.
#
# Expects ROOT, VARIANT and CMAKE_EXTRA; sets TEST_USER, TEST_USER2, JOBS, SRC
# (the sources the test user reads), BUILD, STAGE, DISPLAY_NUM, log and
# as_test (runs a command as the test user).

TEST_USER=eidkd-test
TEST_USER2=eidkd-test2
JOBS=$(nproc)

log() { echo "== $*"; }

if [ "$(id -u)" != 0 ]; then
    echo "$(basename "$0"): run as root (sudo bash $0): it installs packages, creates the test users and starts pcscd" >&2
    exit 1
fi

bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/test-users.sh" "$TEST_USER" "$TEST_USER2"

# The tests run as $TEST_USER; they need to read the sources. A clone inside a
# private directory (root's home, say) is copied to a readable place first.
SRC=$ROOT
if ! runuser -u "$TEST_USER" -- test -r "$ROOT/CMakeLists.txt"; then
    SRC=/var/tmp/eidkd-src
    log "copying the sources to $SRC (the test user cannot read $ROOT)"
    rm -rf "$SRC"
    mkdir -p "$SRC"
    (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$SRC")
    chmod -R a+rX "$SRC"
fi
if runuser -u "$TEST_USER" -- test -w "$SRC" 2>/dev/null || [ "$SRC" = "$ROOT" ]; then
    BUILD=${EIDKD_BUILD_DIR:-$SRC/build/$VARIANT}
else
    BUILD=/var/tmp/eidkd-build/$VARIANT
fi
mkdir -p "$BUILD"
chown -R "$TEST_USER": "$BUILD"
# The build directory must be reachable by the test user.
d=$(dirname "$BUILD")
while [ "$d" != / ]; do
    if ! runuser -u "$TEST_USER" -- test -x "$d"; then
        BUILD=/var/tmp/eidkd-build/$VARIANT
        mkdir -p "$BUILD"; chown -R "$TEST_USER": "$BUILD"
        break
    fi
    d=$(dirname "$d")
done

as_test() { runuser -u "$TEST_USER" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$TEST_USER" LANG=C.UTF-8 "$@"; }

STAGE=$BUILD/stage
log "configure ($VARIANT) in $BUILD"
CC_ARGS=()
if [ "$VARIANT" != default ]; then CC_ARGS=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++); fi
as_test cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKALDOR_EID_PREFIX="$STAGE" -DCMAKE_INSTALL_PREFIX="$STAGE" \
    -DEIDKD_PORT_FILE="$BUILD/run/.eidKdUI.port" -DEIDKD_TRACE_FILE="$BUILD/run/eidKdUiServer.log" \
    "${CC_ARGS[@]}" "${CMAKE_EXTRA[@]}" > "$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
log "build"
as_test cmake --build "$BUILD" -j"$JOBS" > "$BUILD/build.log" 2>&1 || { tail -n 60 "$BUILD/build.log"; exit 1; }
if grep -q 'warning:' "$BUILD/build.log"; then
    grep -B2 -A4 'warning:' "$BUILD/build.log" | head -n 60
    echo "$(basename "$0"): the build has warnings" >&2
    exit 1
fi
log "stage into $STAGE"
as_test cmake --install "$BUILD" > "$BUILD/install.log" 2>&1 || { cat "$BUILD/install.log"; exit 1; }
mkdir -p "$BUILD/run"; chown "$TEST_USER": "$BUILD/run"

# Everything started from here on is stopped on the way out, also on failure.
RESTORE_SYSTEM_PCSCD=0
PCSCD_WAS_RUNNING=1
XVFB_PID=
cleanup() {
    set +e
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
    pkill -u "$TEST_USER" 2>/dev/null
    pkill -u "$TEST_USER2" 2>/dev/null
    [ $PCSCD_WAS_RUNNING = 1 ] || bash "$ROOT/testbed/pcsc/testbed.sh" stop
    if [ $RESTORE_SYSTEM_PCSCD = 1 ]; then
        log "restarting the system's pcscd socket"
        systemctl start pcscd.socket
    fi
}
trap cleanup EXIT

if command -v systemctl > /dev/null && systemctl is-active --quiet pcscd.socket 2>/dev/null; then
    log "stopping the system's socket-activated pcscd for the run (restored afterwards)"
    systemctl stop pcscd.socket pcscd.service
    RESTORE_SYSTEM_PCSCD=1
fi
PCSCD_WAS_RUNNING=0
if bash "$ROOT/testbed/pcsc/testbed.sh" status > /dev/null 2>&1; then PCSCD_WAS_RUNNING=1; fi
bash "$ROOT/testbed/pcsc/testbed.sh" start

# One X server for the GUI tests of the run.
DISPLAY_NUM=
for n in $(seq 91 120); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then DISPLAY_NUM=$n; break; fi
done
runuser -u "$TEST_USER" -- Xvfb ":$DISPLAY_NUM" -screen 0 1280x1024x24 -nolisten tcp > "$BUILD/run/xvfb.log" 2>&1 &
XVFB_PID=$!
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done

