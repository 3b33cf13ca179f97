#!/bin/bash
# Creates the unprivileged users the tests run as (idempotent).
set -euo pipefail
for u in "$@"; do
    if ! id "$u" > /dev/null 2>&1; then
        useradd --create-home --shell /bin/bash "$u"
    fi
    mkdir -p "/home/$u"
    chown "$u": "/home/$u"
done
