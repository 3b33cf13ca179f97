#!/bin/bash
# Prints, per window and dialog, how many of the widgets a user acts on have
# a name (named/all), in English and in Kaldoran, by the walk of the
# accessibility tree test. Builds and starts the testbed as the test command
# does (run it as root, holding the testbed's lock like the test command).
#
#   bash tests/accessibility/figures.sh [CARDDESK_PREFIX [PRODUCT_PREFIX]]
#
# CARDDESK_PREFIX: a copy of the test's CardDesk prefix (bin/CardDesk with its
# Languages/) and PRODUCT_PREFIX a staged product (bin/eidKdUIClient), for
# figures of another build; both readable by the test user. By default, those
# of this checkout's build.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$ROOT/scripts/rootenv.sh" "$@"
VARIANT=default
CMAKE_EXTRA=()
source "$ROOT/scripts/testenv.sh"

CARDDESK_PREFIX=${1:-$BUILD/tests/accessibility/carddesk}
PRODUCT_PREFIX=${2:-$STAGE}
log "accessibility figures of $CARDDESK_PREFIX and $PRODUCT_PREFIX"
as_test env DISPLAY=":$DISPLAY_NUM" CARDDESK_A11Y_PREFIX="$CARDDESK_PREFIX" \
    EIDKD_PREFIX="$PRODUCT_PREFIX" PYTHONDONTWRITEBYTECODE=1 \
    PYTHONPATH="$SRC/testbed/pylib:$SRC/testbed/server" \
    /usr/bin/python3 "$SRC/tests/accessibility/test_accessibility_tree.py" --figures
