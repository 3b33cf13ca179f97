#!/bin/sh
# Writes CardDesk's AppStream metainfo: the template with one release per
# entry of the Debian changelog (the upstream version, the entry's date, its
# items as the release's description).
#
#   sh make_metainfo.sh TEMPLATE CHANGELOG > kd.gov.eid.carddesk.metainfo.xml
set -eu

template=$1
changelog=$2

releases=$(awk '
    function esc(s) { gsub(/&/, "\\&amp;", s); gsub(/</, "\\&lt;", s); gsub(/>/, "\\&gt;", s); return s }
    function flush() { if (item != "") { items = items "          <li>" esc(item) "</li>\n"; item = "" } }
    /^[a-z0-9][a-z0-9.+-]* \(/ {
        version = $2; gsub(/[()]/, "", version); sub(/-[^-]*$/, "", version)
        items = ""; item = ""; next
    }
    /^  \* / { flush(); item = substr($0, 5); next }
    /^    [^ ]/ { sub(/^ +/, ""); item = item " " $0; next }
    /^ -- / {
        flush()
        date = $0; sub(/.*>  /, "", date)
        cmd = "date -u -d \"" date "\" +%Y-%m-%d"; cmd | getline day; close(cmd)
        printf "    <release version=\"%s\" date=\"%s\">\n      <description>\n        <ul>\n%s        </ul>\n      </description>\n    </release>\n", version, day, items
    }
' "$changelog")
[ -n "$releases" ] || { echo "make_metainfo: no release in $changelog" >&2; exit 1; }

while IFS= read -r line; do
    if [ "$line" = "@RELEASES@" ]; then
        printf '%s\n' "$releases"
    else
        printf '%s\n' "$line"
    fi
done < "$template"
