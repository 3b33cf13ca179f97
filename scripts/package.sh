#!/bin/bash
# Builds the Debian packages from debian/ with dpkg-buildpackage.
#
#   bash scripts/package.sh --server-ca FILE --root-ca FILE [--revision N] [--out DIR]
#       the product package, kaldor-eid-tools, with the card issuer's two CA
#       certificates (DER) compiled in
#   bash scripts/package.sh --test-pki [--revision N] [--out DIR]
#       the product package with the test PKI's CAs, versioned
#       <version>-<N>~testpki so that it never passes for a product package,
#       and the testbed package, kaldor-eid-testbed (build profile testpki)
#
# --revision: the Debian revision (default 1). --out: where the packages go
# (default: packages/ beside the build tree). --build-dir DIR: where the copy
# of the sources is built (default: build/package or build/package-testpki,
# kept between runs so that a rebuild is incremental). The last lines printed
# are the packages' paths: the debug symbols (-dbgsym) first, then the packages.
# Run as root (the set-up installs what it needs); the build tree is one only
# root can write.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/rootenv.sh" "$@"

usage() { sed -n '2,19s/^# \{0,1\}//p' "$0" >&2; exit 2; }
die() { echo "package: $*" >&2; exit 1; }
log() { echo "package: $*" >&2; }

SERVER_CA= ROOT_CA= TEST_PKI=0 REVISION=1 OUT= WORK=
while [ $# -gt 0 ]; do
    case $1 in
        --server-ca) SERVER_CA=$(realpath -e "${2:?}") || die "no file $2"; shift 2 ;;
        --root-ca) ROOT_CA=$(realpath -e "${2:?}") || die "no file $2"; shift 2 ;;
        --test-pki) TEST_PKI=1; shift ;;
        --revision) REVISION=${2:?}; shift 2 ;;
        --out) OUT=${2:?}; shift 2 ;;
        --build-dir) WORK=${2:?}; shift 2 ;;
        *) usage ;;
    esac
done
[[ $REVISION =~ ^[0-9]+$ ]] || die "--revision: a number, not \"$REVISION\""
if [ $TEST_PKI = 1 ]; then
    [ -z "$SERVER_CA$ROOT_CA" ] || die "--test-pki takes no CA certificates"
else
    [ -n "$SERVER_CA" ] && [ -n "$ROOT_CA" ] ||
        die "a product package needs the card issuer's CA certificates: --server-ca FILE --root-ca FILE" \
            "(or --test-pki for a package with the test PKI's CAs)"
fi

bash "$ROOT/scripts/setup.sh" >&2

if [ $TEST_PKI = 1 ]; then FLAVOUR=package-testpki; else FLAVOUR=package; fi
if root_only_dir "$ROOT" && { [ ! -e "$ROOT/build" ] || root_only_dir "$ROOT/build"; }; then
    BASE=$ROOT/build
else
    BASE=$(eidkd_private_dir)/build
fi
WORK=${WORK:-$BASE/$FLAVOUR}
OUT=${OUT:-$BASE/packages}
SRC=$WORK/src
mkdir -p "$SRC" "$OUT"
OUT=$(realpath "$OUT")

# A copy of the sources, as they are now, beside the build tree of the last
# run (obj-*, kept for an incremental build; the copy keeps the files' times).
# CMake takes the build flags only into a new cache: the cache goes, so that
# the build flags of debian/rules are always the ones built with.
find "$SRC" -mindepth 1 -maxdepth 1 ! -name 'obj-*' -exec rm -rf {} +
rm -f "$SRC"/obj-*/CMakeCache.txt
rm -f "$WORK"/*.deb "$WORK"/*.buildinfo "$WORK"/*.changes
tar -C "$ROOT" --exclude=./.git --exclude=./build --exclude='./obj-*' --exclude=__pycache__ \
    --exclude=./debian/tmp --exclude=./debian/.debhelper --exclude=./debian/files \
    --exclude='./debian/kaldor-eid-*/' --exclude='./debian/*.substvars' \
    --exclude='./debian/*.log' --exclude=./debian/debhelper-build-stamp -cf - . | tar -C "$SRC" -xf -
# The revision asked for, in the copy's changelog.
sed -i "1s/^\([^ ]* ([^-)]*\)-[^)~]*/\1-$REVISION/" "$SRC/debian/changelog"

env=()
if [ $TEST_PKI = 1 ]; then
    env+=(DEB_BUILD_PROFILES=testpki)
else
    env+=(EIDKD_SERVER_CA_DER="$SERVER_CA" EIDKD_ROOT_CA_DER="$ROOT_CA")
fi
log "building $(dpkg-parsechangelog -l "$SRC/debian/changelog" -S Version) in $WORK"
(cd "$SRC" && env "${env[@]}" dpkg-buildpackage -us -uc -b --no-pre-clean -j"$(nproc)") \
    > "$WORK/build.log" 2>&1 ||
    { tail -n 40 "$WORK/build.log" >&2; die "dpkg-buildpackage failed (see $WORK/build.log)"; }

shopt -s nullglob
debug=("$WORK"/*-dbgsym_*.deb) debs=()
for package in "$WORK"/*.deb; do
    [[ $package = *-dbgsym_* ]] || debs+=("$package")
done
[ ${#debs[@]} -gt 0 ] || die "dpkg-buildpackage made no package (see $WORK/build.log)"
mv -f "${debug[@]}" "${debs[@]}" "$OUT/"
for package in "${debug[@]}" "${debs[@]}"; do
    echo "$OUT/${package##*/}"
done
