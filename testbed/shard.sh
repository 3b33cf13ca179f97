#!/bin/sh
# Runs a test of the PC/SC testbed in a shard of its own:
#
#   shard.sh COMMAND [ARGUMENTS...]
#
# The test command starts N shards (testbed/pcsc/testbed.sh start N), each a
# pcscd with the four virtual readers on a socket of its own and an X server,
# and tells the tests in EIDKD_SHARDS, one "ID:DISPLAY:PORT_OFFSET:SOCKET"
# entry per shard. ctest hands each test that needs the testbed one shard of
# the resource "testbed" (CTEST_RESOURCE_GROUP_0_TESTBED="id:ID,slots:1"); the
# test then talks to that shard's pcscd (PCSCLITE_CSOCK_NAME), shows its
# windows on its X server (DISPLAY) and starts its virtual cards on its ports
# (EIDKD_TESTBED_PORT_OFFSET). Without a shard from ctest (ctest run without
# the resource file) the first one is taken. A lock per shard keeps a second
# test out of a shard in use either way.
#
# Without EIDKD_SHARDS the command runs as it is, against the one pcscd of
# /run/pcscd/pcscd.comm and $DISPLAY.
set -eu

if [ -z "${EIDKD_SHARDS:-}" ]; then
    exec "$@"
fi
id=
if [ -n "${CTEST_RESOURCE_GROUP_0_TESTBED:-}" ]; then
    id=${CTEST_RESOURCE_GROUP_0_TESTBED#id:}
    id=${id%%,*}
fi
found=
for entry in $EIDKD_SHARDS; do
    if [ -z "$id" ] || [ "${entry%%:*}" = "$id" ]; then
        found=$entry
        break
    fi
done
if [ -z "$found" ]; then
    echo "shard.sh: no shard \"$id\" in EIDKD_SHARDS ($EIDKD_SHARDS)" >&2
    exit 1
fi
IFS=: read -r id display offset socket <<END
$found
END
export DISPLAY=":$display" EIDKD_TESTBED_PORT_OFFSET="$offset" PCSCLITE_CSOCK_NAME="$socket"
locks=${EIDKD_BINARY_DIR:-/tmp}/run
mkdir -p "$locks"
exec flock -o "$locks/testbed-shard-$id.lock" "$@"
