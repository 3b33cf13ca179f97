# Shared by the test and benchmark commands (sourced): set-up, configure,
# build and stage one variant as the test user, start the PC/SC testbed and an
# X server, and stop what was started on the way out.
#
# Expects ROOT, VARIANT and CMAKE_EXTRA, and scripts/rootenv.sh sourced, and
# takes SHARDS (the number of testbed shards, default 1); sets TEST_USER,
# TEST_USER2, JOBS, SRC (the sources the test user reads), BUILD, STAGE,
# DISPLAY_NUM (the X server of the tests that need no shard), SHARD_LIST (for
# EIDKD_SHARDS: testbed/shard.sh), RESOURCES (ctest's resource file, one unit
# of "testbed" per shard), log, as_test (runs a command as the test user),
# as_test_log, and the times T_SETUP, T_BUILT and T_STARTED at which the
# set-up, the build and staging, and the testbed's start ended.

TEST_USER=eidkd-test
TEST_USER2=eidkd-test2
JOBS=$(nproc)

log() { echo "== $*"; }

SHARDS=${SHARDS:-1}

bash "$ROOT/scripts/setup.sh"
bash "$ROOT/scripts/test-users.sh" "$TEST_USER" "$TEST_USER2"
T_SETUP=$(date +%s)

as_test() { runuser -u "$TEST_USER" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="/home/$TEST_USER" LANG=C.UTF-8 "$@"; }
# as_test_log LOG COMMAND...: the command as the test user, which writes its
# own output to LOG.
as_test_log() { as_test sh -c 'log=$1; shift; exec "$@" > "$log" 2>&1' sh "$@"; }

# The tests run as $TEST_USER; they need to read the sources. A checkout that
# user cannot read (a clone in root's home, say) is copied to root's private
# directory for it, keeping the files' times so that builds stay incremental.
SRC=$ROOT
PRIVATE=
if ! runuser -u "$TEST_USER" -- test -r "$ROOT/CMakeLists.txt"; then
    PRIVATE=$(eidkd_private_dir)
    SRC=$PRIVATE/src
    log "copying the sources to $SRC (the test user cannot read $ROOT)"
    rm -rf "$SRC"
    mkdir -m 755 "$SRC"
    (cd "$ROOT" && git ls-files -z --cached --others --exclude-standard \
        | xargs -0 cp --parents --preserve=mode,timestamps -t "$SRC")
    chmod -R a+rX,go-w "$SRC"
fi
# The cross-user tests run as root from the sources: the test user must not
# be able to change them.
if runuser -u "$TEST_USER" -- test -w "$SRC"; then
    echo "$(basename "$0"): $TEST_USER can write into the sources at $SRC; run from a checkout it cannot change" >&2
    exit 1
fi

# Build trees: build/<variant> in the checkout when that is root's own and the
# test user can reach it, otherwise in root's private directory. Each tree
# belongs to the test user, who builds in it; root only creates it.
if root_only_dir "$ROOT" && { [ ! -e "$ROOT/build" ] || root_only_dir "$ROOT/build"; } \
    && runuser -u "$TEST_USER" -- test -x "$ROOT"; then
    BUILDS=$ROOT/build
    mkdir -p -m 755 "$BUILDS"
else
    [ -n "$PRIVATE" ] || PRIVATE=$(eidkd_private_dir)
    BUILDS=$PRIVATE/build
    install -d -m 755 -o root -g root "$BUILDS"
fi
BUILD=$BUILDS/$VARIANT
if [ ! -e "$BUILD" ]; then
    mkdir -m 755 "$BUILD"
    chown "$TEST_USER": "$BUILD"
elif [ -L "$BUILD" ] || [ ! -d "$BUILD" ] || [ "$(stat -c %U "$BUILD")" != "$TEST_USER" ]; then
    echo "$(basename "$0"): $BUILD is not a directory of $TEST_USER's; remove it" >&2
    exit 1
fi

STAGE=$BUILD/stage
log "configure ($VARIANT) in $BUILD"
CC_ARGS=()
if [ "$VARIANT" != default ]; then CC_ARGS=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++); fi
as_test_log "$BUILD/configure.log" cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DEIDKD_TESTBED=ON -DEIDKD_WERROR=ON \
    -DKALDOR_EID_PREFIX="$STAGE" -DCMAKE_INSTALL_PREFIX="$STAGE" \
    -DEIDKD_PORT_FILE="$BUILD/run/.eidKdUI.port" -DEIDKD_TRACE_FILE="$BUILD/run/eidKdUiServer.log" \
    "${CC_ARGS[@]}" "${CMAKE_EXTRA[@]}" || { as_test cat "$BUILD/configure.log"; exit 1; }
log "build"
as_test_log "$BUILD/build.log" cmake --build "$BUILD" -j"$JOBS" || { as_test tail -n 60 "$BUILD/build.log"; exit 1; }
log "stage into $STAGE (the product, then the testbed's module and engine)"
as_test_log "$BUILD/install.log" cmake --install "$BUILD" || { as_test cat "$BUILD/install.log"; exit 1; }
as_test_log "$BUILD/install-testbed.log" cmake --install "$BUILD" --component testbed \
    || { as_test cat "$BUILD/install-testbed.log"; exit 1; }
as_test mkdir -p "$BUILD/run"
T_BUILT=$(date +%s)

# Everything started from here on is stopped on the way out, also on failure.
RESTORE_SYSTEM_PCSCD=0
PCSCD_WAS_RUNNING=1
XVFB_PIDS=()
CLEANED=0
RESOURCES_DIR=
cleanup() {
    [ $CLEANED = 0 ] || return 0
    CLEANED=1
    set +e
    [ ${#XVFB_PIDS[@]} = 0 ] || kill "${XVFB_PIDS[@]}" 2>/dev/null
    [ -z "$RESOURCES_DIR" ] || rm -rf "$RESOURCES_DIR"
    pkill -u "$TEST_USER" 2>/dev/null
    pkill -u "$TEST_USER2" 2>/dev/null
    if [ $PCSCD_WAS_RUNNING = 1 ]; then
        bash "$ROOT/testbed/pcsc/testbed.sh" stop-shards
    else
        bash "$ROOT/testbed/pcsc/testbed.sh" stop
    fi
    if [ $RESTORE_SYSTEM_PCSCD = 1 ]; then
        log "restarting the system's pcscd socket"
        systemctl start pcscd.socket
    fi
    set -e
}
trap cleanup EXIT

if command -v systemctl > /dev/null && systemctl is-active --quiet pcscd.socket 2>/dev/null; then
    log "stopping the system's socket-activated pcscd for the run (restored afterwards)"
    systemctl stop pcscd.socket pcscd.service
    RESTORE_SYSTEM_PCSCD=1
fi
PCSCD_WAS_RUNNING=0
if bash "$ROOT/testbed/pcsc/testbed.sh" status > /dev/null 2>&1; then PCSCD_WAS_RUNNING=1; fi
bash "$ROOT/testbed/pcsc/testbed.sh" start "$SHARDS"

# X servers: one for the GUI tests that need no shard of the testbed, and one
# per shard.
# start_xvfb NAME: a free display number in XVFB_NUM. runuser itself goes in
# the background, so that its pid is the process to stop. -noreset: without
# it the server resets whenever its last client leaves, and a test connecting
# just then is dropped.
XVFB_NEXT=91
start_xvfb() {
    XVFB_NUM=
    local n
    for n in $(seq "$XVFB_NEXT" 140); do
        if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then XVFB_NUM=$n; break; fi
    done
    [ -n "$XVFB_NUM" ] || { echo "$(basename "$0"): no free X display" >&2; exit 1; }
    XVFB_NEXT=$((XVFB_NUM + 1))
    runuser -u "$TEST_USER" -- sh -c 'exec Xvfb ":$1" -screen 0 1280x1024x24 -nolisten tcp -noreset > "$2" 2>&1' \
        sh "$XVFB_NUM" "$BUILD/run/xvfb-$1.log" 2> /dev/null &
    XVFB_PIDS+=($!)
}
start_xvfb main
DISPLAY_NUM=$XVFB_NUM
SHARD_LIST=
for k in $(seq 0 $((SHARDS - 1))); do
    start_xvfb "shard$k"
    if [ "$k" = 0 ]; then socket=/run/pcscd/pcscd.comm; else socket=/run/eidkd-testbed/shard-$k/pcscd.comm; fi
    SHARD_LIST="$SHARD_LIST${SHARD_LIST:+ }shard$k:$XVFB_NUM:$((k * 256)):$socket"
done
for entry in "main:$DISPLAY_NUM" $SHARD_LIST; do
    n=$(echo "$entry" | cut -d: -f2)
    for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
done
# ctest's resource file: each shard is one unit of "testbed", which a test of
# the testbed takes whole (cmake/EidkdTesting.cmake).
RESOURCES_DIR=$(mktemp -d)
chmod 755 "$RESOURCES_DIR"
RESOURCES=$RESOURCES_DIR/resources.json
{
    printf '{"version": {"major": 1, "minor": 0}, "local": [{"testbed": ['
    for k in $(seq 0 $((SHARDS - 1))); do
        [ "$k" = 0 ] || printf ', '
        printf '{"id": "shard%s", "slots": 1}' "$k"
    done
    printf ']}]}\n'
} > "$RESOURCES"
chmod 644 "$RESOURCES"
T_STARTED=$(date +%s)

