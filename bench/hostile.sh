#!/usr/bin/env bash
# The service against hostile clients: 64 clients posting the largest body the API takes at once,
# 64 clients without a login posting bodies as large of dense JSON, and 20 WebSocket clients
# sending such messages (peak resident memory above idle, target under 64 MB, and what is left a
# second after), and a WebSocket login while 20 silent connections are open (its time; target
# under 100 ms).
# Usage: bench/hostile.sh <build-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
binary="$build/bin/orvalink-sim"
clients="$build/bench/hostile_clients"
[ -x "$binary" ] || { echo "hostile: $binary not built"; exit 0; }
[ -x "$clients" ] || { echo "hostile: $clients not built"; exit 0; }

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
sim_service_install "$build" "$src" "$work"
echo '[]' > "$work/sim-devices.json"
password="Bench-Pass1"
printf '%s' "$password" | sha256sum | cut -c1-64 | tr -d '\n' > "$work/password"
port=$(free_port)
wsport=$(free_port)
printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false, "echo": true}}' "$port" "$wsport" > "$work/config.json"

cd "$work"
sim_service_start 60 || { echo "hostile: the service did not start"; exit 0; }
"$clients" "$port" "$wsport" "$pid" "$password"
sim_service_stop
