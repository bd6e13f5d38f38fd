#!/bin/sh
# Runs a program as a user without privileges, as make test may be run: root runs it as nobody,
# with no capabilities left; any other user runs it as is. A tree that nobody may enter (a clone
# below root's own home, say) cannot be run so: the case is skipped with the reason.
# Usage: as_unprivileged_user.sh <program> [arguments...]
if [ "$(id -u)" = 0 ]; then
    drop="setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --"
    if ! $drop test -x "$1"; then
        echo "[  SKIPPED ] the user nobody may not run $1 (a folder above it is closed to others)"
        exit 0
    fi
    exec $drop "$@"
fi
exec "$@"
