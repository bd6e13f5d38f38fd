#!/usr/bin/env bash
# The idle cost of MQTT: the service connected to a local broker with no topics, against the same
# service with MQTT off (targets: at most 0.1 % of a core and 2 MB resident more). No meters, so
# the difference is not lost among their polls.
# Usage: bench/mqtt_idle.sh <build-dir> [seconds]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-30}
dir="$(cd "$(dirname "$0")" && pwd)"
. "$dir/lib/sim-service.bash"
command -v mosquitto > /dev/null || { echo "mqtt_idle: mosquitto not installed"; exit 0; }
[ -x "$build/bin/orvalink-sim" ] || { echo "mqtt_idle: $build/bin/orvalink-sim not built"; exit 0; }

work=$(mktemp -d)
trap 'kill -TERM "${broker:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
port=$(free_port)
printf 'user %s\npersistence false\nallow_anonymous true\nlistener %d 127.0.0.1\n' "$(id -un)" "$port" > "$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" > "$work/mosquitto.txt" 2>&1 &
broker=$!
sleep 0.5

figures() { grep -o 'CPU [0-9.]* %\|RSS [0-9.]* MB' | awk '{print $2}' | paste -sd' '; }
off=$(ORVA_IDLE_METERS=0 ORVA_IDLE_APP='{"mqtt": {"enabled": false}}' bash "$dir/service_idle.sh" "$build" "$seconds" | figures)
on=$(ORVA_IDLE_METERS=0 ORVA_IDLE_APP="{\"mqtt\": {\"host\": \"127.0.0.1\", \"port\": $port}}" \
  bash "$dir/service_idle.sh" "$build" "$seconds" | figures)
connections=$(grep -c "New client connected" "$work/mosquitto.txt" || true)
python3 - "$off" "$on" "$seconds" "$connections" <<'PY'
import sys
off_cpu, off_rss = map(float, sys.argv[1].split())
on_cpu, on_rss = map(float, sys.argv[2].split())
print("mqtt_idle: %s s without meters: MQTT off CPU %.3f %%, RSS %.1f MB; connected (%s connection), no topics "
      "CPU %.3f %%, RSS %.1f MB: %+.3f %% of a core (target <= 0.1), %+.1f MB (target <= 2)"
      % (sys.argv[3], off_cpu, off_rss, sys.argv[4], on_cpu, on_rss, on_cpu - off_cpu, on_rss - off_rss))
PY
