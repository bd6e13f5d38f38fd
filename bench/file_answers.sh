#!/usr/bin/env bash
# File answers to clients that never read them: resident memory of the service above idle while
# they hold their answers, and after they have closed (target for 100 "downloadFile" clients of a
# 1 GB meter file: under 64 MB above idle, back within 30 s of closing, that is within 8 MB of
# idle), for
#   - 100 HTTP clients of a 1 GB meter file,
#   - 200 HTTP clients of a 32 MB stored copy,
#   - 20 WebSocket clients of that stored copy,
#   - 20 HTTP "downloadFileList" clients of 8 x 20 MB incompressible stored copies, with the peak
#     disk of the archives' temporary files (bounded by the spill budget, 256 MB).
# Usage: bench/file_answers.sh <build-dir> [hold seconds]
set -euo pipefail
build=$(cd "$1" && pwd)
hold=${2:-40}
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
binary="$build/bin/orvalink-sim"
[ -x "$binary" ] || { echo "file_answers: $binary not built"; exit 0; }

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
sim_service_install "$build" "$src" "$work"
serial=71001
echo "[{\"type\": \"617\", \"subtype\": \"1\", \"serial\": \"$serial\", \"files\": [{\"path\": \"/BIG.KXL\", \"size\": 1000000000}]}]" \
  > "$work/sim-devices.json"
port=$(free_port)
wsport=$(free_port)
printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false}}' "$port" "$wsport" > "$work/config.json"
password=$(build_password "$build")

cd "$work"
# A first run makes the download database; the stored copies are planted into it before the second.
sim_service_start 60 || { echo "file_answers: the service did not start"; exit 0; }
sim_service_stop
mkdir -p "afd/$serial"
head -c $((32 << 20)) /dev/urandom > "afd/$serial/COPY.KXL"
for i in 0 1 2 3 4 5 6 7; do head -c $((20 << 20)) /dev/urandom > "afd/$serial/A$i.KXL"; done
PYTHONPATH="$src/bench/lib" python3 - "$work" "$serial" <<'PY'
import os, sys
from answer_clients import plant_stored_copies
work, serial = sys.argv[1], sys.argv[2]
store = os.path.realpath(os.path.join(work, "afd"))
files = [("/COPY.KXL", 32 << 20)] + [("/A%d.KXL" % i, 20 << 20) for i in range(8)]
plant_stored_copies(os.path.join(work, "database.db"), store, serial, files)
PY
sim_service_start 60 || { echo "file_answers: the service did not start again"; exit 0; }

PYTHONPATH="$src/bench/lib" python3 - "$pid" "$port" "$wsport" "$password" "$serial" "$hold" <<'PY'
import sys, time
from answer_clients import Service, sample, after_close, warm_up

pid, port, wsport, password, serial, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], float(sys.argv[6])
service = Service(pid, port, wsport)
service.login(password)
if not service.wait_for_meter(serial):
    print("file_answers: the meter was not registered")
    sys.exit(0)
big = service.command("downloadFile", {"device": serial, "mode": "byPath", "value": "/BIG.KXL"})
copy = service.command("downloadFile", {"device": serial, "mode": "byPath", "value": "/COPY.KXL"})
archive = service.command("downloadFileList", {"device": serial, "files": ["/A%d.KXL" % i for i in range(8)]})
# One whole answer and ten silent clients of each kind first, so that idle includes what serving
# them touches once (code, worker threads, the first blocks of the heap).
service.call(copy, timeout=120)
service.call(service.command("downloadFileList", {"device": serial, "files": ["/A0.KXL"]}), timeout=120)
for warm in (lambda: service.http_silent(big, 10), lambda: service.http_silent(copy, 10),
             lambda: service.ws_silent(copy, 5), lambda: service.http_silent(archive, 5)):
    warm_up(warm)
time.sleep(30)  # the extra worker threads of the warm-up end
idle, idle_anon = service.rss_mb(), service.anon_mb()
print("file_answers: idle %.1f MB (%.1f MB anonymous)" % (idle, idle_anon))

def run(title, open_clients, target=None, spill=False):
    values = []
    clients = open_clients()
    peak_spill = sample(service, hold, values, service.spill_mb if spill else None)
    for c in clients:
        c.close()
    back, last = after_close(service, idle)
    line = ("file_answers: %s: peak %.1f MB above idle, %s after closing, %.1f MB above idle "
            "(%.1f MB anonymous) 30 s after") % (
        title, max(values) - idle,
        "back within %.0f s" % back if back is not None else "not back within 30 s", last - idle,
        service.anon_mb() - idle_anon)
    if spill:
        line += "; archives' temporary files peak %.0f MB (budget 256 MB)" % peak_spill
    if target is not None:
        line += " (target < %.0f MB, back within 30 s): %s" % (
            target, "MET" if max(values) - idle < target and back is not None else "NOT MET")
    print(line)
    time.sleep(5)

run("100 HTTP clients of a 1 GB meter file", lambda: service.http_silent(big, 100), target=64)
run("200 HTTP clients of a 32 MB stored copy", lambda: service.http_silent(copy, 200))
run("20 WebSocket clients of a 32 MB stored copy", lambda: service.ws_silent(copy, 20))
run("20 archives of 8 x 20 MB stored copies", lambda: service.http_silent(archive, 20), spill=True)
print("file_answers: resident peak of the whole run %.1f MB" % service.peak_mb())
PY
sim_service_stop
