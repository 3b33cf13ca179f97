#!/bin/bash
# Screenshots of CardDesk's main window pages and dialogs with the desktop's
# text scaled up by half (GDK_DPI_SCALE=1.5), in English and in Kaldoran,
# into a directory: what the carddesk.large_text test checks, to look at.
#
#   flock /tmp/eidkd-testbed.lock bash scripts/large-text-screenshots.sh OUT [BUILD]
#
# BUILD is a testbed build tree that a test run has built (default
# build/default). It starts an X server of its own and stops it again.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
OUT=$(mkdir -p "$1" && cd "$1" && pwd)
BUILD=${2:-$ROOT/build/default}
GUI=$BUILD/tests/carddesk

DISPLAY_NUM=
for n in $(seq 121 150); do
    if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then DISPLAY_NUM=$n; break; fi
done
[ -n "$DISPLAY_NUM" ] || { echo "no free display" >&2; exit 1; }
Xvfb ":$DISPLAY_NUM" -screen 0 1280x1024x24 -nolisten tcp -noreset > /dev/null 2>&1 &
XVFB_PID=$!
trap 'kill $XVFB_PID 2>/dev/null' EXIT
for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break; sleep 0.1; done

env DISPLAY=":$DISPLAY_NUM" GDK_DPI_SCALE=1.5 CARDDESK_SCREENSHOT_DIR="$OUT" \
    CARDDESK_STANDIN_DIR="$GUI" "$GUI/gui/bin/carddesk_gui_tests" \
    --gtest_filter='Languages/LargeText.*'
ls "$OUT"
