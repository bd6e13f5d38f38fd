#!/usr/bin/env bash
# File answers against clients that never read them, on the loopback only:
#   - 256 never-read downloads of a 32 MB stored copy, from one address and spread over eight;
#     then a "getVersion" and a "login" from another address, timed (target: served at once),
#     and how many of the downloads were told the service is busy;
#   - 64 clients that never read a download, from one address and spread over eight, and 96 from
#     twelve addresses (eight each: every file-answer place); then an honest download of a 3 MB
#     stored copy from another address, timed against the same download alone (target: answered,
#     within twice its time alone).
# The service runs on four cores, as on a small gateway. With a second build (of the code before a
# change), its service runs the same in the same run, and the figures stand side by side.
# Usage: bench/hostile_files.sh <build-dir> [build-dir before]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
sim_service_wrap="taskset -c 0-3"

run_build() {  # run_build <label> <build dir>
  local label=$1 build binary work serial=71001 port wsport password
  build=$(cd "$2" && pwd)
  binary="$build/bin/orvalink-sim"
  [ -x "$binary" ] || { echo "hostile_files: $binary not built"; return 0; }
  work=$(mktemp -d)
  sim_service_install "$build" "$src" "$work"
  echo '[]' > "$work/sim-devices.json"
  port=$(free_port)
  wsport=$(free_port)
  printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false}}' "$port" "$wsport" > "$work/config.json"
  password=$(build_password "$build")
  (
    cd "$work"
    trap 'kill -KILL "${pid:-0}" 2>/dev/null || true' EXIT
    # A first run makes the download database; the stored copies are planted into it before the second.
    sim_service_start 60 || { echo "hostile_files: the service did not start"; exit 0; }
    sim_service_stop
    mkdir -p "afd/$serial"
    head -c $((32 << 20)) /dev/urandom > "afd/$serial/COPY.KXL"
    head -c $((3 << 20)) /dev/urandom > "afd/$serial/HONEST.KXL"
    PYTHONPATH="$src/bench/lib" python3 - "$work" "$serial" <<'PY'
import os, sys
from answer_clients import plant_stored_copies
work, serial = sys.argv[1], sys.argv[2]
store = os.path.realpath(os.path.join(work, "afd"))
plant_stored_copies(os.path.join(work, "database.db"), store, serial, [("/COPY.KXL", 32 << 20), ("/HONEST.KXL", 3 << 20)])
PY
    sim_service_start 60 || { echo "hostile_files: the service did not start again"; exit 0; }
    PYTHONPATH="$src/bench/lib" python3 - "$label" "$pid" "$port" "$password" "$serial" <<'PY'
import statistics, sys, time
from answer_clients import Service, silent_from, answer_status, timed_exchange

label, pid, port, password, serial = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
service = Service(pid, port)
service.login(password)
copy = service.command("downloadFile", {"device": serial, "mode": "byPath", "value": "/COPY.KXL"})
honest = service.command("downloadFile", {"device": serial, "mode": "byPath", "value": "/HONEST.KXL"})
version = {"Request": "getVersion"}
login = {"Request": "login", "Params": {"password": password}}
one = ["127.0.0.2"]
eight = ["127.0.1.%d" % (1 + i) for i in range(8)]
twelve = ["127.0.2.%d" % (1 + i) for i in range(12)]

def spread(addresses, count):
    return [addresses[i % len(addresses)] for i in range(count)]

def settle(clients):
    time.sleep(3)  # their answers fill the kernel's buffers and then the service's budget

def close(clients):
    for c in clients:
        c.close()
    time.sleep(5)  # the service sees them gone

def alone():
    times = []
    for _ in range(5):
        seconds, status, length = timed_exchange(port, honest, "127.0.0.1", 120)
        if status == 200 and length == 3 << 20:
            times.append(seconds)
    return statistics.median(times) if times else None

for title, addresses in (("one address", one), ("eight addresses", eight)):
    clients = silent_from(port, copy, spread(addresses, 256))
    busy = sum(1 for c in clients if answer_status(c, 2.0) == 503)
    settle(clients)
    v_seconds, v_status, _ = timed_exchange(port, version, "127.0.0.1", 90)
    l_seconds, l_status, _ = timed_exchange(port, login, "127.0.0.1", 90)
    print("hostile_files [%s]: 256 never-read downloads from %s: %d told busy; getVersion from another "
          "address %.3f s (status %d), login %.3f s (status %d) (target: under 1 s): %s" % (
              label, title, busy, v_seconds, v_status, l_seconds, l_status,
              "MET" if v_status == 200 and l_status == 200 and max(v_seconds, l_seconds) < 1 else "NOT MET"))
    close(clients)

base = alone()
print("hostile_files [%s]: honest 3 MB download alone: %s" % (label, "%.3f s" % base if base else "failed"))
for title, addresses, count in (("one address", one, 64), ("eight addresses", eight, 64),
                                ("twelve addresses", twelve, 96)):
    clients = silent_from(port, copy, spread(addresses, count))
    settle(clients)
    seconds, status, length = timed_exchange(port, honest, "127.0.0.1", 120)
    whole = status == 200 and length == 3 << 20
    ratio = seconds / base if base and whole else float("inf")
    print("hostile_files [%s]: honest 3 MB download after %d non-readers from %s: %.3f s, status %d, %.1f times "
          "alone (target: answered, within twice): %s" % (label, count, title, seconds, status, ratio,
                                                         "MET" if ratio <= 2 else "NOT MET"))
    close(clients)
PY
    sim_service_stop
  )
  rm -rf "$work"
}

run_build after "$1"
if [ -n "${2:-}" ]; then run_build before "$2"; fi
