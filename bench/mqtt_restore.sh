#!/usr/bin/env bash
# A start with a stored "mqttConfig.json" of many topics (default 10,000, each one getVersion a
# second) and a local broker: seconds from the start to the web UI's /ready answering 200 and the
# CPU the service used until then (target: ready within 5 s), then over the next seconds its CPU
# share, the topics that publish and the publishes a second. Given several builds (today's and a
# change, say), runs each on the same file, one after another.
# Usage: bench/mqtt_restore.sh <build-dir> [<build-dir> ...]
# ORVA_RESTORE_TOPICS sets the number of topics, ORVA_RESTORE_WAIT the longest wait for /ready
# (default 300 s), ORVA_RESTORE_AFTER the seconds measured after it (default 5).
set -euo pipefail
dir="$(cd "$(dirname "$0")" && pwd)"
src="$(cd "$dir/.." && pwd)"
. "$dir/lib/sim-service.bash"
command -v mosquitto > /dev/null || { echo "mqtt_restore: mosquitto not installed"; exit 0; }
command -v mosquitto_sub > /dev/null || { echo "mqtt_restore: mosquitto_sub not installed"; exit 0; }
topics=${ORVA_RESTORE_TOPICS:-10000}
longest=${ORVA_RESTORE_WAIT:-300}
after=${ORVA_RESTORE_AFTER:-5}

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; kill -TERM "${sub:-0}" "${broker:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(free_port)
printf 'user %s\npersistence false\nallow_anonymous true\nlistener %d 127.0.0.1\n' "$(id -un)" "$port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.txt" 2>&1 &
broker=$!
sleep 0.5
python3 - "$work/mqttConfig.json" "$topics" <<'PY'
import json, sys
file = {"version": "1.0.0"}
for i in range(int(sys.argv[2])):
    file["bench/%05d" % i] = {"Requests": [{"Request": "getVersion", "Interval": 1000}]}
json.dump(file, open(sys.argv[1], "w"), indent=4)
PY

builds=()
for build_dir in "$@"; do builds+=("$(cd "$build_dir" && pwd)"); done
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

for build in "${builds[@]}"; do
  [ -x "$build/bin/orvalink-sim" ] || { echo "mqtt_restore: $build/bin/orvalink-sim not built"; continue; }
  run="$work/run"
  rm -rf "$run"
  mkdir -p "$run"
  sim_service_install "$build" "$src" "$run"
  cp "$work/mqttConfig.json" "$run/"
  echo '[]' > "$run/sim-devices.json"
  api=$(free_port)
  python3 - "$run/config.json" "$api" "$port" <<'PY'
import json, sys
app = {"tcpPort": int(sys.argv[2]), "wsPort": int(sys.argv[2]) + 1, "activeUI": True,
       "mqtt": {"host": "127.0.0.1", "port": int(sys.argv[3])}}
json.dump({"app": app}, open(sys.argv[1], "w"))
PY
  cd "$run"
  t0=$(date +%s.%N)
  ./orvalink-sim > stdout.txt 2> stderr.txt &
  pid=$!
  ui=""
  ready=""
  end=$(python3 -c "print($t0 + $longest)")
  while python3 -c "import sys; sys.exit(0 if $(date +%s.%N) < $end else 1)"; do
    kill -0 "$pid" 2>/dev/null || break
    [ -n "$ui" ] || ui=$(sed -n 's/^Starting UI without SSL on port: \([0-9]*\).*/\1/p' stdout.txt | head -1)
    if [ -n "$ui" ] && [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$ui/ready" || true)" = 200 ]; then
      ready=$(date +%s.%N)
      break
    fi
    sleep 0.05
  done
  used=$(cpu_ticks "$pid" 2>/dev/null || echo 0)
  if [ -z "$ready" ]; then
    echo "mqtt_restore: $build: $topics stored topics: not ready within $longest s ($(python3 -c "print('%.1f' % ($used / $ticks))") s of CPU)"
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    cd "$work"
    continue
  fi
  mosquitto_sub -h 127.0.0.1 -p "$port" -t 'bench/#' -v > "$run/published.txt" 2>/dev/null &
  sub=$!
  sleep 0.5
  c0=$(cpu_ticks "$pid")
  l0=$(wc -l < "$run/published.txt")
  w0=$(date +%s.%N)
  sleep "$after"
  c1=$(cpu_ticks "$pid")
  l1=$(wc -l < "$run/published.txt")
  w1=$(date +%s.%N)
  kill -TERM "$sub" 2>/dev/null || true
  wait "$sub" 2>/dev/null || true
  running=$(awk '{print $1}' "$run/published.txt" | sort -u | wc -l)
  sim_service_stop
  python3 - "$build" "$topics" "$t0" "$ready" "$used" "$ticks" "$c0" "$c1" "$w0" "$w1" "$l0" "$l1" "$running" <<'PY'
import sys
build, topics = sys.argv[1], sys.argv[2]
t0, ready = float(sys.argv[3]), float(sys.argv[4])
used, ticks = int(sys.argv[5]), int(sys.argv[6])
c0, c1, w0, w1 = int(sys.argv[7]), int(sys.argv[8]), float(sys.argv[9]), float(sys.argv[10])
l0, l1, running = int(sys.argv[11]), int(sys.argv[12]), sys.argv[13]
print("mqtt_restore: %s: %s stored topics: ready after %.2f s (target < 5 s), %.2f s of CPU until then; "
      "then %.2f cores, %s topics publishing, %.0f publishes a second" %
      (build, topics, ready - t0, used / ticks, (c1 - c0) / ticks / (w1 - w0), running, (l1 - l0) / (w1 - w0)))
PY
  cd "$work"
done
