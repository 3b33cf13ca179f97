#!/bin/bash
# The test command: set-up, configure, build, stage, start the testbed, run
# every test, stop what it started, and exit non-zero on any failure.
#
#   bash scripts/test.sh [--asan|--tsan] [ctest arguments...]
#
# Run as root (it installs packages, creates the test users and starts pcscd).
# Two passes of ctest:
#   1. every test but those labelled "crossuser", as the unprivileged test user;
#   2. the "crossuser" tests, as root, which starts each side of such a test as
#      its own user (testbed/pylib/crossuser.py). A test of that pass that
#      cannot run fails.
# Then, in a whole run of the default variant (no ctest arguments), the
# packages: scripts/package.sh builds them twice as root, and
# tests/package/test_packages.py checks them and installs, upgrades,
# reinstalls, removes and purges them on this machine, as root.
#
#   bash scripts/test.sh --packages    the packages' pass alone
set -euo pipefail

T0=$(date +%s)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/rootenv.sh" "$@"
VARIANT=default
CMAKE_EXTRA=()

# The packages, built twice from the same tree: in package.sh's own build
# tree, and again in a fresh one with another umask, locale and time zone,
# which must give the same bytes. The first pair is then checked and
# installed.
packages_pass() {
    echo "== the packages: built twice, checked, then installed, upgraded, reinstalled, removed and purged (as root)"
    local dir rc
    dir=$(mktemp -d)
    if ! bash "$ROOT/scripts/package.sh" --test-pki --out "$dir/new" > "$dir/package.log" 2>&1 \
        || ! (umask 077; LC_ALL=de_DE.UTF-8 TZ=Pacific/Kiritimati bash "$ROOT/scripts/package.sh" \
                  --test-pki --build-dir "$dir/again-build" --out "$dir/again") >> "$dir/package.log" 2>&1; then
        tail -n 40 "$dir/package.log"
        echo "test: the packages could not be built (the whole log: $dir/package.log)" >&2
        return 1
    fi
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        EIDKD_PACKAGES_NEW="$dir/new" EIDKD_PACKAGES_AGAIN="$dir/again" \
        /usr/bin/python3 -I "$ROOT/tests/package/test_packages.py"
    rc=$?
    rm -rf "$dir"
    return $rc
}
if [ "${1:-}" = "--packages" ]; then
    shift
    set +e
    packages_pass
    rc=$?
    echo "test: whole run took $(($(date +%s) - T0)) s"
    exit $rc
fi
WHOLE_RUN=0
[ $# -gt 0 ] || WHOLE_RUN=1
if [ "${1:-}" = "--asan" ]; then VARIANT=asan; CMAKE_EXTRA=(-DEIDKD_SANITIZE=ON); shift; fi
if [ "${1:-}" = "--tsan" ]; then VARIANT=tsan; CMAKE_EXTRA=(-DEIDKD_TSAN=ON); shift; fi

# Shards of the PC/SC testbed (testbed/shard.sh): one per core, at least two.
SHARDS=$(nproc)
[ "$SHARDS" -ge 2 ] || SHARDS=2
[ "$SHARDS" -le 8 ] || SHARDS=8

source "$ROOT/scripts/testenv.sh"

log "run the tests as $TEST_USER (all but the cross-user ones; $SHARDS shards of the testbed)"
CTEST_LOG=$(mktemp)
set +e
as_test env DISPLAY=":$DISPLAY_NUM" EIDKD_TEST_USER2="$TEST_USER2" EIDKD_SHARDS="$SHARD_LIST" \
    ctest --test-dir "$BUILD" --output-on-failure --timeout 300 -j"$((SHARDS + 1))" \
        --resource-spec-file "$RESOURCES" -LE crossuser "$@" | tee "$CTEST_LOG"
rc=${PIPESTATUS[0]}
set -e
T_CTEST=$(date +%s)

# The cross-user pass. ctest reads its test files as cmake scripts, and root
# must run nothing the test user could have changed: the list of tests comes
# from the build tree as data (read by the test user), and root writes its own
# test file from it into a directory of its own, where the tests also run,
# after checking that each runs a script of the sources.
log "run the cross-user tests as root, each side as its own user ($TEST_USER, $TEST_USER2)"
CROSS=$(mktemp -d)
chmod 755 "$CROSS"
trap 'rm -rf "$CROSS" "$CTEST_LOG"; cleanup' EXIT
set +e
as_test ctest --test-dir "$BUILD" --show-only=json-v1 -L crossuser "$@" > "$CROSS/tests.json" \
    && /usr/bin/python3 -I "$ROOT/scripts/crossuser_tests.py" --sources "$SRC" --build "$BUILD" \
        < "$CROSS/tests.json" > "$CROSS/CTestTestfile.cmake"
rc_list=$?
if [ $rc_list = 0 ]; then
    (cd "$CROSS" && env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DISPLAY=":$DISPLAY_NUM" EIDKD_TEST_USER="$TEST_USER" EIDKD_TEST_USER2="$TEST_USER2" \
        EIDKD_CROSS_USER_REQUIRED=1 \
        ctest --output-on-failure --timeout 300 -L crossuser --no-tests=ignore)
    rc_cross=$?
else
    echo "test: no cross-user pass: its test list was refused" >&2
    rc_cross=1
fi
set -e
[ $rc = 0 ] && rc=$rc_cross
T_CROSS=$(date +%s)
cleanup > /dev/null 2>&1
# The packages after the tests: every core has a shard, and a package build
# beside them slows the tests by more than it saves.
T_PACKAGES=
if [ $WHOLE_RUN = 1 ] && [ $VARIANT = default ]; then
    set +e
    packages_pass
    rc_packages=$?
    set -e
    [ $rc != 0 ] || rc=$rc_packages
    T_PACKAGES=$(date +%s)
fi
T1=$(date +%s)
echo "== the 10 slowest tests"
sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* \([0-9.]*\) sec$/\2 \1/p' "$CTEST_LOG" \
    | sort -rn | head -n 10 | awk '{printf "  %8.2f s  %s\n", $1, $2}'
echo "== phases"
printf '  %-42s %5d s\n' "set-up" $((T_SETUP - T0)) "configure, build and stage" $((T_BUILT - T_SETUP)) \
    "testbed start ($SHARDS shards)" $((T_STARTED - T_BUILT)) "ctest" $((T_CTEST - T_STARTED)) \
    "cross-user" $((T_CROSS - T_CTEST))
[ -z "$T_PACKAGES" ] || printf '  %-42s %5d s\n' "packages" $((T_PACKAGES - T_CROSS))
echo "test: whole run took $((T1 - T0)) s"
exit $rc
