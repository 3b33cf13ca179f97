#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a while.
#
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
#   EIDKD_FUZZ_RUNS=100000000 bash scripts/fuzz.sh [target...]
#
# By default each target runs for the given time (60 s). With EIDKD_FUZZ_RUNS
# set, each runs for that many executions instead, however long it takes (a
# campaign); the first argument is then already a target. With
# EIDKD_FUZZ_PIECE set as well, a campaign runs in pieces of at most that many
# executions, each a fresh process that starts from the corpus grown so far:
# libFuzzer's memory grows with its corpus, and a long run would otherwise
# reach the 2 GB limit. A piece cut short without its final figures (the
# process killed from outside) counts by its last progress line.
#
# Build directory: $EIDKD_FUZZ_BUILD_DIR (default build/fuzz). Each target
# fuzzes from its committed seed corpus (fuzz/corpus/<target>/, read only) and
# keeps what it learns in <build>/fuzz-work/<target>/corpus; crash, leak,
# timeout and out-of-memory inputs land in <build>/fuzz-work/<target>/artifacts.
# Prints, per target, the executions, the time taken and the findings; exits
# non-zero when a target has a finding.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${EIDKD_FUZZ_RUNS:-}
if [ -n "$RUNS" ]; then
    [[ "$RUNS" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: EIDKD_FUZZ_RUNS must be a positive count" >&2; exit 2; }
    WHAT="$RUNS executions"
    PIECE=${EIDKD_FUZZ_PIECE:-$RUNS}
    [[ "$PIECE" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: EIDKD_FUZZ_PIECE must be a positive count" >&2; exit 2; }
else
    SECONDS_PER_TARGET=${1:-60}
    shift || true
    WHAT="${SECONDS_PER_TARGET}s"
fi
BUILD=${EIDKD_FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
JOBS=${EIDKD_FUZZ_JOBS:-2}
ALL_TARGETS=(provisioning_message server_action_v1 server_action_v2 server_error_message apdu_list action_finished http_429
    proxy_setting server_fingerprint proxy_reply service_description server_parameter status_answer can_server_request
    can_client_reply)
TARGETS=("${@:-${ALL_TARGETS[@]}}")

echo "== configure the fuzz build in $BUILD"
mkdir -p "$BUILD"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEIDKD_TESTBED=ON -DEIDKD_FUZZ=ON \
    > "$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
echo "== build the fuzz targets"
cmake --build "$BUILD" --target fuzz_targets -j"$JOBS" > "$BUILD/build.log" 2>&1 || { tail -n 60 "$BUILD/build.log"; exit 1; }

# One run of a target: its binary, its work directory, its name, the log and
# the limit.
fuzz_once() {
    "$1" "$5" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$2/artifacts/" "$2/corpus" "$ROOT/fuzz/corpus/$3" > "$4" 2>&1
}

# The executions of a run by its log: the final figures, or else the last
# progress line of a run killed from outside.
executed() {
    local n
    n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$1" | tail -n 1)
    [ -n "$n" ] || n=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$1" | tail -n 1)
    [ -n "$n" ] || n=$(tr '\r' '\n' < "$1" | sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' | tail -n 1)
    echo "$n"
}

status=0
summary=()
for target in "${TARGETS[@]}"; do
    binary=$BUILD/fuzz/fuzz_$target
    work=$BUILD/fuzz-work/$target
    [ -x "$binary" ] || { echo "fuzz: no target $target" >&2; exit 2; }
    mkdir -p "$work/corpus" "$work/artifacts"
    echo "== fuzz $target for $WHAT ($(date -u '+%Y-%m-%d %H:%M:%S UTC'))"
    started=$(date +%s)
    rc=0
    if [ -n "$RUNS" ]; then
        runs=0
        piece=0
        while [ "$runs" -lt "$RUNS" ] && [ $rc -eq 0 ]; do
            piece=$((piece + 1))
            left=$((RUNS - runs))
            set +e
            fuzz_once "$binary" "$work" "$target" "$work/run-$piece.log" -runs=$((left < PIECE ? left : PIECE))
            rc=$?
            set -e
            done_runs=$(executed "$work/run-$piece.log")
            runs=$((runs + ${done_runs:-0}))
            [ "${done_runs:-0}" -gt 0 ] || break
        done
        [ $piece -gt 1 ] && runs="$runs ($piece pieces)"
    else
        set +e
        fuzz_once "$binary" "$work" "$target" "$work/run.log" -max_total_time="$SECONDS_PER_TARGET"
        rc=$?
        set -e
        runs=$(executed "$work/run.log")
    fi
    elapsed=$(($(date +%s) - started))
    findings=$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) | wc -l)
    line=$(printf '%-22s executions %-12s time %6ss  findings %s' "$target" "${runs:-?}" "$elapsed" "$findings")
    if [ "$findings" -gt 0 ] || [ $rc -ne 0 ]; then
        status=1
        line="$line (exit $rc; see $work/run*.log and $work/artifacts)"
    fi
    echo "$line"
    summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
