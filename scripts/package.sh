#!/bin/bash
# Builds the Debian packages.
#
#   bash scripts/package.sh --server-ca FILE --root-ca FILE [--revision N] [--out DIR]
#       the product package, kaldor-eid-tools, with the card issuer's two CA
#       certificates (DER) compiled in
#   bash scripts/package.sh --test-pki [--revision N] [--out DIR]
#       the product package with the test PKI's CAs, versioned
#       <version>-<N>~testpki so that it never passes for a product package,
#       and the testbed package, kaldor-eid-testbed
#
# --revision: the Debian revision (default 1). --out: where the packages go
# (default: packages/ beside the build tree). The last lines printed are the
# packages' paths. Run as root (the set-up installs what it needs); the build
# tree is one only root can write.
set -euo pipefail
shopt -s inherit_errexit

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/rootenv.sh" "$@"

usage() { sed -n '2,14s/^# \{0,1\}//p' "$0" >&2; exit 2; }
die() { echo "package: $*" >&2; exit 1; }
log() { echo "package: $*" >&2; }

SERVER_CA= ROOT_CA= TEST_PKI=0 REVISION=1 OUT=
while [ $# -gt 0 ]; do
    case $1 in
        --server-ca) SERVER_CA=$(realpath -e "${2:?}") || die "no file $2"; shift 2 ;;
        --root-ca) ROOT_CA=$(realpath -e "${2:?}") || die "no file $2"; shift 2 ;;
        --test-pki) TEST_PKI=1; shift ;;
        --revision) REVISION=${2:?}; shift 2 ;;
        --out) OUT=${2:?}; shift 2 ;;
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

VERSION=$(sed -n 's/^project([^ ]* VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
[ -n "$VERSION" ] || die "no project version in CMakeLists.txt"
MAINTAINER=$(sed -n 's/^Maintainer: //p' "$ROOT/packaging/debian/control")
PREFIX=/opt/kaldor-eid
PRODUCT=kaldor-eid-tools
TESTBED=kaldor-eid-testbed

if [ $TEST_PKI = 1 ]; then FLAVOUR=package-testpki; else FLAVOUR=package; fi
if root_only_dir "$ROOT" && { [ ! -e "$ROOT/build" ] || root_only_dir "$ROOT/build"; }; then
    BASE=$ROOT/build
else
    BASE=$(eidkd_private_dir)/build
fi
BUILD=$BASE/$FLAVOUR
OUT=${OUT:-$BASE/packages}
WORK=$BUILD/debian-work
mkdir -p "$BUILD" "$OUT"

# Debian's build flags, hardening included; the preprocessor flags go with
# the compiler's, which is where CMake takes them from.
cd "$ROOT"
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
export CFLAGS="$CPPFLAGS $CFLAGS" CXXFLAGS="$CPPFLAGS $CXXFLAGS"
CONFIG=(-DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX="$PREFIX" -DKALDOR_EID_PREFIX="$PREFIX"
        -DEIDKD_BUILD_TESTS=OFF)
if [ $TEST_PKI = 1 ]; then
    CONFIG+=(-DEIDKD_TESTBED=ON -DCARDDESK_SERVER_CA_DER= -DCARDDESK_ROOT_CA_DER=)
else
    CONFIG+=(-DEIDKD_TESTBED=OFF -DCARDDESK_SERVER_CA_DER="$SERVER_CA" -DCARDDESK_ROOT_CA_DER="$ROOT_CA")
fi
log "building $VERSION in $BUILD"
cmake -S "$ROOT" -B "$BUILD" "${CONFIG[@]}" > "$BUILD/configure.log" 2>&1 ||
    { tail -n 20 "$BUILD/configure.log" >&2; die "configure failed (see $BUILD/configure.log)"; }
cmake --build "$BUILD" -j"$(nproc)" > "$BUILD/build.log" 2>&1 ||
    { tail -n 40 "$BUILD/build.log" >&2; die "build failed (see $BUILD/build.log)"; }

DEBIAN_VERSION=$VERSION-$REVISION
[ $TEST_PKI = 0 ] || DEBIAN_VERSION=$DEBIAN_VERSION~testpki
rm -rf "$WORK"
mkdir -p "$WORK/debian"
cp "$ROOT/packaging/debian/control" "$WORK/debian/control"
changelog_args=(--changes "$ROOT/resources/CHANGES.txt" --dates "$ROOT/packaging/debian/release-dates"
                --maintainer "$MAINTAINER" --revision "$REVISION")
[ $TEST_PKI = 0 ] || changelog_args+=(--test-pki)
/usr/bin/python3 "$ROOT/packaging/make_changelog.py" "${changelog_args[@]}" --package "$PRODUCT" \
    > "$WORK/debian/changelog"

# Files and directories as dpkg wants them: root's, 0755 and 0644.
normalise() {
    find "$1" -type d -exec chmod 0755 {} +
    find "$1" -type f -exec chmod 0644 {} +
}
strip_elf() {
    strip --remove-section=.comment --remove-section=.note --strip-unneeded "$@"
}
# The package's documents: copyright, the changelog (the source package's,
# as in every binary package built from it), lintian overrides.
add_docs() { # package tree, package
    local doc=$1/usr/share/doc/$2
    mkdir -p "$doc" "$1/usr/share/lintian/overrides"
    cp "$ROOT/packaging/debian/copyright" "$doc/copyright"
    gzip -9n < "$WORK/debian/changelog" > "$doc/changelog.Debian.gz"
    cp "$ROOT/packaging/debian/$2.lintian-overrides" "$1/usr/share/lintian/overrides/$2"
}
# control, md5sums, the package file.
finish() { # package tree, package, ELF files for the dependencies...
    local tree=$1 package=$2
    shift 2
    echo "misc:Depends=" > "$WORK/debian/$package.substvars"
    (cd "$WORK" && dpkg-shlibdeps -T"debian/$package.substvars" "$@" 2> "$WORK/$package.shlibdeps.log") ||
        { cat "$WORK/$package.shlibdeps.log" >&2; die "dpkg-shlibdeps failed for $package"; }
    mkdir -p "$tree/DEBIAN"
    (cd "$WORK" && dpkg-gencontrol -p"$package" -P"$tree" -T"debian/$package.substvars" \
        -v"$DEBIAN_VERSION" -f"$WORK/files")
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z \
        | xargs -0r md5sum > DEBIAN/md5sums)
    chmod 0644 "$tree/DEBIAN/md5sums" "$tree/DEBIAN/control"
    local file=$OUT/${package}_${DEBIAN_VERSION}_$(dpkg --print-architecture).deb
    dpkg-deb --root-owner-group -Zxz --build "$tree" "$file" > /dev/null
    echo "$file"
}

# --- The product package ---------------------------------------------------
TREE=$WORK/$PRODUCT
DESTDIR=$TREE cmake --install "$BUILD" > "$WORK/install.log"
# The settings file is a conffile under /etc; the path the programs read
# leads to it.
mkdir -p "$TREE/etc/kaldor-eid"
mv "$TREE$PREFIX/etc/carddesk.ini" "$TREE/etc/kaldor-eid/carddesk.ini"
ln -s /etc/kaldor-eid/carddesk.ini "$TREE$PREFIX/etc/carddesk.ini"
# The menu entry, its icons, the CAN server's autostart entry, the manual pages.
install -D -m 0644 "$ROOT/packaging/desktop/kaldor-eid-carddesk.desktop" \
    "$TREE/usr/share/applications/kaldor-eid-carddesk.desktop"
install -D -m 0644 "$ROOT/packaging/desktop/kaldor-eid-ui-server.desktop" \
    "$TREE/etc/xdg/autostart/kaldor-eid-ui-server.desktop"
mkdir -p "$TREE/usr/share/icons"
cp -r "$ROOT/packaging/icons" "$TREE/usr/share/icons/hicolor"
mkdir -p "$TREE/usr/share/man/man1"
for page in "$ROOT"/packaging/man/*.1; do
    gzip -9n < "$page" > "$TREE/usr/share/man/man1/$(basename "$page").gz"
done
# The Kaldoran locale's source, with the script that the postinst compiles it
# with.
install -D -m 0644 "$ROOT/resources/locale/kd_KD" "$TREE$PREFIX/share/i18n/locales/kd_KD"
install -D -m 0644 "$ROOT/packaging/kd-locale.sh" "$TREE$PREFIX/share/i18n/kd-locale.sh"
add_docs "$TREE" "$PRODUCT"
normalise "$TREE"
PROGRAMS=("$TREE$PREFIX/bin/CardDesk" "$TREE$PREFIX/bin/eidKdUIServer" "$TREE$PREFIX/bin/eidKdUIClient")
strip_elf "${PROGRAMS[@]}"
chmod 0755 "${PROGRAMS[@]}"
mkdir -p "$TREE/DEBIAN"
install -m 0755 "$ROOT/packaging/debian/$PRODUCT.postinst" "$TREE/DEBIAN/postinst"
install -m 0755 "$ROOT/packaging/debian/$PRODUCT.postrm" "$TREE/DEBIAN/postrm"
printf '%s\n' /etc/kaldor-eid/carddesk.ini /etc/xdg/autostart/kaldor-eid-ui-server.desktop \
    > "$TREE/DEBIAN/conffiles"
PACKAGES=("$(finish "$TREE" "$PRODUCT" "${PROGRAMS[@]}")")

# --- The testbed package ---------------------------------------------------
if [ $TEST_PKI = 1 ]; then
    TREE=$WORK/$TESTBED
    DESTDIR=$TREE cmake --install "$BUILD" --component testbed > "$WORK/install-testbed.log"
    mkdir -p "$TREE$PREFIX/testbed"
    for part in card server pcsc pki pylib; do
        cp -r "$ROOT/testbed/$part" "$TREE$PREFIX/testbed/$part"
    done
    find "$TREE$PREFIX/testbed" \( -name __pycache__ -o -name '*.pyc' -o -name CMakeLists.txt \) \
        -prune -exec rm -rf {} +
    add_docs "$TREE" "$TESTBED"
    normalise "$TREE"
    LIBS=("$TREE$PREFIX/lib/eidkd-pkcs11.so" "$TREE$PREFIX/lib/eidkd_engine.so")
    strip_elf "${LIBS[@]}"
    # Programs keep their execute bit.
    (cd "$ROOT/testbed" && find card server pcsc pki pylib -type f -perm -u+x -printf '%p\0') \
        | (cd "$TREE$PREFIX/testbed" && xargs -0r chmod 0755)
    PACKAGES+=("$(finish "$TREE" "$TESTBED" "${LIBS[@]}")")
fi

for package in "${PACKAGES[@]}"; do
    echo "$package"
done
