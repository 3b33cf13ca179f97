# Compiles the Kaldoran locale (kd_KD.UTF-8) from SOURCE into a directory of
# its own, /usr/lib/locale/kd_KD.utf8. Debian's locale-gen deletes the locale
# archive and rebuilds it from /etc/locale.gen alone, but leaves such
# directories alone. A kd_KD in the archive (an older one, made from
# English's definition) would hide the directory, since the C library looks
# in the archive first: it is taken out.
#
# Running it again changes nothing when the compiled locale is the same; a
# different one replaces the directory by a rename, so that running programs
# keep the files they have mapped.
#
#   sh kd-locale.sh SOURCE    (as root)
set -e

SOURCE=${1:?usage: sh kd-locale.sh SOURCE}
DIR=/usr/lib/locale/kd_KD.utf8

rm -rf "$DIR.new" "$DIR.old"
localedef --no-archive -i "$SOURCE" -f UTF-8 "$DIR.new"
if localedef --list-archive 2>/dev/null | grep -qx 'kd_KD\.utf8'; then
    localedef --delete-from-archive kd_KD.utf8
fi
if [ -d "$DIR" ] && diff -r "$DIR" "$DIR.new" > /dev/null 2>&1; then
    rm -rf "$DIR.new"
    exit 0
fi
if [ -e "$DIR" ]; then
    mv "$DIR" "$DIR.old"
fi
mv "$DIR.new" "$DIR"
rm -rf "$DIR.old"
