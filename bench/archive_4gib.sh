#!/usr/bin/env bash
# One "downloadFileList" archive of a 4 GiB stored copy, streamed to a file and checked with
# `unzip -t`: its time, the peak disk of its temporary entry and the service's resident memory.
# The entry is larger than the whole spill budget, so it runs when it can have the spill alone,
# and the service's stall limit is set to 5 s, so the answer must stay open while the entry is
# deflated and nothing goes out. By default the copy is a sparse file of zeros (little disk, fast);
# ORVA_4GIB_FILL=noise makes it incompressible: about 12 GB of disk for a few minutes.
# Usage: bench/archive_4gib.sh <build-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
fill=${ORVA_4GIB_FILL:-zeros}
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
binary="$build/bin/orvalink-sim"
[ -x "$binary" ] || { echo "archive_4gib: $binary not built"; exit 0; }
size=$((4 << 30))

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
if [ "$fill" = noise ]; then
  free=$(df --output=avail -B1 "$work" | tail -1)
  [ "$free" -gt $((14 << 30)) ] || { echo "archive_4gib: noise needs 14 GB free in $work"; exit 0; }
fi
sim_service_install "$build" "$src" "$work"
serial=71002
echo '[]' > "$work/sim-devices.json"
port=$(free_port)
printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false}}' "$port" "$(free_port)" > "$work/config.json"
echo '{"fileStallMs": 5000}' > "$work/sim-limits.json"
password=$(build_password "$build")

cd "$work"
sim_service_start 60 || { echo "archive_4gib: the service did not start"; exit 0; }
sim_service_stop
mkdir -p "afd/$serial"
if [ "$fill" = noise ]; then
  head -c $size /dev/urandom > "afd/$serial/HUGE.KXL"
else
  truncate -s $size "afd/$serial/HUGE.KXL"
fi
PYTHONPATH="$src/bench/lib" python3 - "$work" "$serial" "$size" <<'PY'
import os, sys
from answer_clients import plant_stored_copies
work, serial, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
plant_stored_copies(os.path.join(work, "database.db"), os.path.realpath(os.path.join(work, "afd")), serial,
                    [("/HUGE.KXL", size)])
PY
sim_service_start 60 || { echo "archive_4gib: the service did not start again"; exit 0; }

PYTHONPATH="$src/bench/lib" python3 - "$pid" "$port" "$password" "$serial" "$work/huge.zip" "$fill" <<'PY'
import json, sys, threading, time, urllib.request
from answer_clients import Service

pid, port, password, serial, out, fill = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]
service = Service(pid, port)
service.login(password)
idle = service.rss_mb()
peaks = {"spill": 0.0, "rss": 0.0}
done = threading.Event()

def watch():
    while not done.is_set():
        peaks["spill"] = max(peaks["spill"], service.spill_mb())
        peaks["rss"] = max(peaks["rss"], service.rss_mb())
        time.sleep(0.5)

threading.Thread(target=watch, daemon=True).start()
data = json.dumps(service.command("downloadFileList", {"device": serial, "files": ["/HUGE.KXL"]})).encode()
request = urllib.request.Request("http://127.0.0.1:%d/" % port, data=data, headers={"Content-Type": "application/json"})
t0 = time.time()
first = None
size = 0
complete = False
try:
    with urllib.request.urlopen(request, timeout=900) as reply, open(out, "wb") as f:
        while True:
            piece = reply.read(1 << 20)
            if not piece:
                break
            if first is None:
                first = time.time() - t0
            size += len(piece)
            f.write(piece)
        complete = True  # urllib refuses a chunked body without its last chunk
except Exception as e:
    print("archive_4gib: the answer ended early: %s" % e)
done.set()
took = time.time() - t0
print("archive_4gib: %s, 4 GiB stored copy: %s archive of %.1f MB in %.0f s, first byte after %s; "
      "temporary entry peak %.0f MB on disk; resident %.1f MB idle, %.1f MB peak" % (
          fill, "whole" if complete else "UNFINISHED", size / 1048576.0, took,
          "%.0f s" % first if first is not None else "never", peaks["spill"], idle, peaks["rss"]))
PY
sim_service_stop
start=$(date +%s)
if unzip -t huge.zip > unzip.txt 2>&1; then
  echo "archive_4gib: unzip -t: $(tail -1 unzip.txt) ($(( $(date +%s) - start )) s)"
else
  echo "archive_4gib: unzip -t FAILED: $(tail -3 unzip.txt | tr '\n' ' ')"
fi
