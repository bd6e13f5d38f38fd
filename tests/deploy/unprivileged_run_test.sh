#!/bin/sh
# tests/usbfs/as_unprivileged_user.sh skips, with its reason, a program that the user nobody may
# not reach (a clone below root's own home), and runs one it may. Only root drops to nobody.
# Run as: unprivileged_run_test.sh <source folder>
set -u
wrapper=$1/tests/usbfs/as_unprivileged_user.sh
if [ "$(id -u)" != 0 ]; then
    echo "[  SKIPPED ] only root runs programs as nobody"
    exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/closed" "$work/open"
chmod 700 "$work/closed"
chmod 755 "$work" "$work/open"
for folder in closed open; do
    printf '#!/bin/sh\nid -u\n' >"$work/$folder/program"
    chmod 755 "$work/$folder/program"
done
out=$("$wrapper" "$work/closed/program") || { echo "FAIL: a program nobody may not run failed the case: $out"; exit 1; }
case $out in
    "[  SKIPPED ] "*) ;;
    *) echo "FAIL: a program nobody may not run was not skipped: $out"; exit 1 ;;
esac
out=$("$wrapper" "$work/open/program") || { echo "FAIL: a program nobody may run failed: $out"; exit 1; }
[ "$out" = 65534 ] || { echo "FAIL: the program ran as $out, not as nobody"; exit 1; }
