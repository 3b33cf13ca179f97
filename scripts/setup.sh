#!/bin/bash
# Installs everything that building, testing and the demo need (Debian 12).
# Idempotent: packages and locales already present are left alone.
set -euo pipefail

PACKAGES=(
    # build
    build-essential cmake pkg-config clang libclang-rt-14-dev gettext
    libwxgtk3.2-dev libgtk-3-dev libgcr-3-dev libglib2.0-dev libssl-dev libpcsclite-dev
    libp11-kit-dev libp11-dev
    libgtest-dev googletest
    # PC/SC testbed
    pcscd vsmartcard-vpcd python3 python3-pyscard python3-cryptography openssl opensc
    # GUI tests, screenshots, proxy
    xvfb xauth x11-utils xdotool imagemagick python3-xlib tinyproxy
    # the accessibility tree test: the AT-SPI bus on a private session bus
    at-spi2-core dbus python3-gi gir1.2-atspi-2.0
    # packaging: the source package's build tools, and the checks of the packages
    dpkg-dev debhelper lintian desktop-file-utils devscripts diffoscope-minimal appstream
    # system
    locales procps psmisc iproute2 util-linux passwd
)
# Locales the programs and their tests use (from the system's definitions);
# the toolkit initialises a language only where the system has a locale for
# it. Kaldoran's, kd_KD, follows.
LOCALES=(en_US.UTF-8 de_DE.UTF-8)

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/rootenv.sh" "$@"

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt_log=$(mktemp)
    { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}"; } \
        > "$apt_log" 2>&1 || {
        tail -n 30 "$apt_log" >&2
        echo "setup: apt-get failed; its whole output is in $apt_log" >&2
        exit 1
    }
    rm -f "$apt_log"
fi

have_locale() { locale -a 2>/dev/null | grep -qix "$(echo "$1" | sed 's/UTF-8/utf8/')"; }
changed=0
for l in "${LOCALES[@]}"; do
    if ! have_locale "$l"; then
        sed -i "s/^# *\($l UTF-8\)/\1/" /etc/locale.gen
        grep -q "^$l UTF-8" /etc/locale.gen || echo "$l UTF-8" >> /etc/locale.gen
        changed=1
    fi
done
[ $changed = 0 ] || locale-gen > /dev/null
# Kaldoran: compiled from the repository's source into its own directory, as
# the package does (a kd_KD left in the locale archive is replaced).
sh "$ROOT/packaging/kd-locale.sh" "$ROOT/resources/locale/kd_KD"
echo "setup: packages and locales are in place"
