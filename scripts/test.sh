#!/bin/bash
# The test command: set-up, configure, build, stage, start the testbed, run
# every test as an unprivileged user, stop what it started, and exit non-zero
# on any failure.
#
#   scripts/test.sh [--asan|--tsan] [ctest arguments...]
#
# Run as root (it installs packages, creates the test users and starts pcscd).
set -euo pipefail

T0=$(date +%s)
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VARIANT=default
CMAKE_EXTRA=()
if [ "${1:-}" = "--asan" ]; then VARIANT=asan; CMAKE_EXTRA=(-DEIDKD_SANITIZE=ON); shift; fi
if [ "${1:-}" = "--tsan" ]; then VARIANT=tsan; CMAKE_EXTRA=(-DEIDKD_TSAN=ON); shift; fi

source "$ROOT/scripts/testenv.sh"

log "run the tests as $TEST_USER"
set +e
as_test env DISPLAY=":$DISPLAY_NUM" EIDKD_TEST_USER2="$TEST_USER2" \
    ctest --test-dir "$BUILD" --output-on-failure --timeout 300 -j"$JOBS" "$@"
rc=$?
set -e
T1=$(date +%s)
echo "test: whole run took $((T1 - T0)) s"
exit $rc
