#!/bin/bash
# Builds the libFuzzer targets with clang and runs each for a while.
#
#   bash scripts/fuzz.sh [seconds-per-target] [target...]
#   EIDKD_FUZZ_RUNS=100000000 bash scripts/fuzz.sh [target...]
#
# By default each target runs for the given time (60 s). With EIDKD_FUZZ_RUNS
# set, each runs for that many executions instead, however long it takes (a
# campaign); the first argument is then already a target.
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
    LIMIT=(-runs="$RUNS")
    WHAT="$RUNS executions"
else
    SECONDS_PER_TARGET=${1:-60}
    shift || true
    LIMIT=(-max_total_time="$SECONDS_PER_TARGET")
    WHAT="${SECONDS_PER_TARGET}s"
fi
BUILD=${EIDKD_FUZZ_BUILD_DIR:-$ROOT/build/fuzz}
JOBS=${EIDKD_FUZZ_JOBS:-2}
ALL_TARGETS=(provisioning_message server_action_v1 server_action_v2 server_error_message apdu_list action_finished http_429
    proxy_setting server_fingerprint proxy_reply service_description server_parameter)
TARGETS=("${@:-${ALL_TARGETS[@]}}")

echo "== configure the fuzz build in $BUILD"
mkdir -p "$BUILD"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEIDKD_TESTBED=ON -DEIDKD_FUZZ=ON \
    > "$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
echo "== build the fuzz targets"
cmake --build "$BUILD" --target fuzz_targets -j"$JOBS" > "$BUILD/build.log" 2>&1 || { tail -n 60 "$BUILD/build.log"; exit 1; }

status=0
summary=()
for target in "${TARGETS[@]}"; do
    binary=$BUILD/fuzz/fuzz_$target
    work=$BUILD/fuzz-work/$target
    [ -x "$binary" ] || { echo "fuzz: no target $target" >&2; exit 2; }
    mkdir -p "$work/corpus" "$work/artifacts"
    echo "== fuzz $target for $WHAT ($(date -u '+%Y-%m-%d %H:%M:%S UTC'))"
    started=$(date +%s)
    set +e
    "$binary" "${LIMIT[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$work/artifacts/" "$work/corpus" "$ROOT/fuzz/corpus/$target" > "$work/run.log" 2>&1
    rc=$?
    set -e
    elapsed=$(($(date +%s) - started))
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/run.log" | tail -n 1)
    [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$work/run.log" | tail -n 1)
    findings=$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' \) | wc -l)
    line=$(printf '%-22s executions %-12s time %6ss  findings %s' "$target" "${runs:-?}" "$elapsed" "$findings")
    if [ "$findings" -gt 0 ] || [ $rc -ne 0 ]; then
        status=1
        line="$line (exit $rc; see $work/run.log and $work/artifacts)"
    fi
    echo "$line"
    summary+=("$line")
done

echo "== summary"
printf '%s\n' "${summary[@]}"
exit $status
