#!/usr/bin/env bash
# The service idle with 10 simulated meters polled once a second: CPU share of one core and
# peak resident memory over 60 s (targets: under 2 % and under 30 MB).
# Usage: bench/service_idle.sh <build-dir> [seconds]
# ORVA_IDLE_METERS sets the number of meters (default 10); ORVA_IDLE_APP holds more members of the
# "app" settings as JSON (for example '{"mqtt": {"enabled": false}}').
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
binary="$build/bin/orvalink-sim"
[ -x "$binary" ] || { echo "service_idle: $binary not built"; exit 0; }

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
sim_service_install "$build" "$src" "$work"
meters=${ORVA_IDLE_METERS:-10}
python3 - "$work/sim-devices.json" "$meters" <<'PY'
import json, sys
devices = [{"type": "617", "subtype": "1", "serial": "BENCH%02d" % i} for i in range(int(sys.argv[2]))]
json.dump(devices, open(sys.argv[1], "w"))
PY
# Ports away from the defaults so a running service is not disturbed.
port=$(free_port)
python3 - "$work/config.json" "$port" "${ORVA_IDLE_APP:-}" <<'PY'
import json, sys
app = {"tcpPort": int(sys.argv[2]), "wsPort": int(sys.argv[2]) + 1, "activeUI": False}
app.update(json.loads(sys.argv[3] or "{}"))
json.dump({"app": app}, open(sys.argv[1], "w"))
PY

cd "$work"
sim_service_start 30 || { echo "service_idle: the service did not start"; exit 0; }
sleep 5  # meters found and their loops running
ticks=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' /proc/$pid/stat)
t0=$(date +%s.%N)
sleep "$seconds"
read -r u1 s1 < <(awk '{print $14, $15}' /proc/$pid/stat)
t1=$(date +%s.%N)
peak_kb=$(awk '/VmHWM/ {print $2}' /proc/$pid/status)
polling=$(grep -c "Starting loop for device" logs/debug.log 2>/dev/null || true)
sim_service_stop
python3 - "$u0" "$s0" "$u1" "$s1" "$t0" "$t1" "$ticks" "$peak_kb" "$polling" "$meters" <<'PY'
import sys
u0, s0, u1, s1 = map(int, sys.argv[1:5])
t0, t1 = float(sys.argv[5]), float(sys.argv[6])
ticks, peak = int(sys.argv[7]), int(sys.argv[8])
cpu = (u1 + s1 - u0 - s0) / ticks / (t1 - t0) * 100
print("service_idle: %s of %s simulated meters polling, %.0f s: CPU %.2f %% of one core (target < 2 %%), "
      "peak RSS %.1f MB (target < 30 MB)" % (sys.argv[9], sys.argv[10], t1 - t0, cpu, peak / 1024))
PY
