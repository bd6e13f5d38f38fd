#!/usr/bin/env bash
# The service against hostile clients: 64 clients posting the largest body the API takes at once
# (peak resident memory above idle; target under 64 MB), and a WebSocket login while 20 silent
# connections are open (its time; target under 100 ms).
# Usage: bench/hostile.sh <build-dir>
set -euo pipefail
build=$(cd "$1" && pwd)
src="$(cd "$(dirname "$0")/.." && pwd)"
binary="$build/bin/orvalink-sim"
clients="$build/bench/hostile_clients"
[ -x "$binary" ] || { echo "hostile: $binary not built"; exit 0; }
[ -x "$clients" ] || { echo "hostile: $clients not built"; exit 0; }

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
cp "$binary" "$work/"
cp -r "$src/assets/." "$work/"
[ -f "$build/bin/commitID" ] && cp "$build/bin/commitID" "$work/"
echo '[]' > "$work/sim-devices.json"
password="Bench-Pass1"
printf '%s' "$password" | sha256sum | cut -c1-64 | tr -d '\n' > "$work/password"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
wsport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false, "echo": true}}' "$port" "$wsport" > "$work/config.json"

cd "$work"
./orvalink-sim > stdout.txt 2> stderr.txt &
pid=$!
for _ in $(seq 1 300); do
  grep -q "OrvaLINK is ready!" stdout.txt 2>/dev/null && break
  sleep 0.2
done
grep -q "OrvaLINK is ready!" stdout.txt || { echo "hostile: the service did not start"; cat stderr.txt; exit 0; }
"$clients" "$port" "$wsport" "$pid" "$password"
kill -TERM $pid
wait $pid || true
