#!/bin/bash
# The benchmarks: builds the default variant as the test command does, starts
# the PC/SC testbed and an X server, and runs the benchmarks named (all when
# none is) as the test user. Each prints its figures.
#
#   bash scripts/bench.sh [card] [services] [actions] [server]
#
#   card      CardDesk reading a card beside pkcs11-tool, and the APDUs it takes
#             (BENCH_READS reads each, default 20)
#   services  the Services page from entering it to the list, beside a minimal
#             client with the same engine key and through tinyproxy, and the
#             APDUs of a connection (BENCH_CONNECTIONS each, default 10)
#   actions   the services relay: one APDU list of 200 APDUs and 200 lists of
#             one carried out by CardDesk, each beside a direct client of the
#             same server and reader, and the card's APDUs checked
#             (BENCH_RUNS each, default 5)
#   server    eidKdUIServer's request rate, latency, memory and descriptors
#
# BENCH_WRAP, when set, is a command line (run as root) that each benchmark
# program runs under, for a profile of it:
#   BENCH_WRAP="perf record -g -o /path/to/perf.data --" bash scripts/bench.sh actions
#
# Run as root, like the test command.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/rootenv.sh" "$@"
VARIANT=default
CMAKE_EXTRA=()
BENCHES=("$@")
[ ${#BENCHES[@]} -gt 0 ] || BENCHES=(card services actions server)
for bench in "${BENCHES[@]}"; do
    case $bench in
        card|services|actions|server) ;;
        *) echo "bench: no benchmark \"$bench\" (card, services, actions, server)" >&2; exit 2 ;;
    esac
done

source "$ROOT/scripts/testenv.sh"

WRAP=()
[ -z "${BENCH_WRAP:-}" ] || read -r -a WRAP <<< "$BENCH_WRAP"
# A benchmark program as the test user, under BENCH_WRAP's command if any.
bench_as_test() {
    "${WRAP[@]}" runuser -u "$TEST_USER" -- env -i PATH=/usr/local/bin:/usr/bin:/bin \
        HOME="/home/$TEST_USER" LANG=C.UTF-8 "$@"
}

for bench in "${BENCHES[@]}"; do
    log "benchmark: $bench"
    case $bench in
        card)
            bench_as_test env DISPLAY=":$DISPLAY_NUM" EIDKD_SOURCE_DIR="$SRC" \
                CARDDESK_STANDIN_DIR="$BUILD/tests/carddesk" \
                CARDDESK_BENCH_READS="${BENCH_READS:-20}" \
                "$BUILD/bench/carddesk/card/bin/carddesk_bench_card_reading" --gtest_brief=1
            ;;
        services)
            bench_as_test env DISPLAY=":$DISPLAY_NUM" EIDKD_SOURCE_DIR="$SRC" \
                CARDDESK_STANDIN_DIR="$BUILD/tests/carddesk" \
                CARDDESK_BENCH_CONNECTIONS="${BENCH_CONNECTIONS:-10}" \
                "$BUILD/bench/carddesk/services/bin/carddesk_bench_services" --gtest_brief=1
            ;;
        actions)
            bench_as_test env DISPLAY=":$DISPLAY_NUM" EIDKD_SOURCE_DIR="$SRC" \
                CARDDESK_STANDIN_DIR="$BUILD/tests/carddesk" \
                CARDDESK_BENCH_RUNS="${BENCH_RUNS:-5}" \
                "$BUILD/bench/carddesk/actions/bin/carddesk_bench_actions" --gtest_brief=1
            ;;
        server)
            bench_as_test /usr/bin/python3 "$SRC/bench/server/bench_server.py" \
                --server "$STAGE/bin/eidKdUIServer"
            ;;
    esac
done
