#!/bin/sh
# Runs a program as a user without privileges, as make test may be run: root runs it as nobody,
# with no capabilities left; any other user runs it as is.
# Usage: as_unprivileged_user.sh <program> [arguments...]
if [ "$(id -u)" = 0 ]; then
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all -- "$@"
fi
exec "$@"
