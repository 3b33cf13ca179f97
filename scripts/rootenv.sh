# Sourced first, with the script's arguments, by the commands that need root
# (set-up, test, demo, benchmarks).
#
# Started by a normal user, the script runs itself again through sudo where
# there is sudo, and otherwise stops with a clear message.
#
# Defines eidkd_private_dir: a directory for this checkout that only root can
# write, /var/lib/eidkd-tests/<key of the checkout's path>, for what root
# keeps between runs (a copy of the sources, build trees) when the checkout
# itself is no place for it.

if [ "$(id -u)" != 0 ]; then
    script=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
    if command -v sudo > /dev/null 2>&1; then
        keep=()
        for name in DISPLAY XAUTHORITY BENCH_READS; do
            if [ -n "${!name:-}" ]; then keep+=("$name=${!name}"); fi
        done
        echo "$(basename "$0"): not root: running again through sudo" >&2
        exec sudo -- env "${keep[@]}" bash "$script" "$@"
    fi
    echo "$(basename "$0"): run as root (bash $script): it installs packages, creates the test users" \
        "and starts pcscd; there is no sudo here to do that for you" >&2
    exit 1
fi

# True when $1 is a real directory of root's that nobody else may write into.
root_only_dir() {
    [ -d "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u "$1")" = 0 ] \
        && [ -z "$(find "$1" -maxdepth 0 -perm /022)" ]
}

eidkd_private_dir() {
    local base=/var/lib/eidkd-tests key
    key=$(printf '%s' "$ROOT" | sha256sum | cut -c1-16)
    install -d -m 755 -o root -g root "$base" "$base/$key"
    if ! root_only_dir "$base" || ! root_only_dir "$base/$key"; then
        echo "$(basename "$0"): $base/$key is not a directory of root's alone" >&2
        exit 1
    fi
    printf '%s\n' "$ROOT" > "$base/$key/checkout"
    echo "$base/$key"
}
