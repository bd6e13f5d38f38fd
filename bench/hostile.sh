#!/usr/bin/env bash
# The service against hostile clients: 64 clients posting the largest body the API takes at once,
# 64 clients without a login posting bodies as large of dense JSON, and 20 WebSocket clients
# sending such messages (peak resident memory above idle, target under 64 MB, and what is left a
# second after), and a WebSocket login while 20 silent connections are open (its time; target
# under 100 ms). Then bodies without a login, each scenario on a fresh service pinned to four
# cores as a small gateway: one 1 MiB body of distinct keys (the service's CPU, target under
# 0.1 s) and eight at once, of 1 MiB or 256 KiB, beside an honest getVersion (target under 1 s);
# six trickling bodies
# beside honest ones (target under 1 s); the densest bodies to all three servers at once (peak
# resident target under 64 MB above idle, back within 8 MB of idle a minute after).
# With a second build folder, every scenario runs against it first, then against the first, so
# the figures stand side by side.
# HOSTILE_SCENARIOS picks some of "all keys keys8 keys8-256 trickle dense".
# Usage: bench/hostile.sh <build-dir> [<baseline-build-dir>]
set -euo pipefail
build=$(cd "$1" && pwd)
baseline=${2:+$(cd "$2" && pwd)}
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
clients="$build/bench/hostile_clients"
[ -x "$build/bin/orvalink-sim" ] || { echo "hostile: $build/bin/orvalink-sim not built"; exit 0; }
[ -x "$clients" ] || { echo "hostile: $clients not built"; exit 0; }
cores=$(nproc)

password="Bench-Pass1"
work=""
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; [ -n "$work" ] && rm -rf "$work"' EXIT

# run <build> <scenario> <activeUI>: the scenario against a fresh service of <build>.
run() {
  work=$(mktemp -d)
  sim_service_install "$1" "$src" "$work"
  echo '[]' > "$work/sim-devices.json"
  printf '%s' "$password" | sha256sum | cut -c1-64 | tr -d '\n' > "$work/password"
  port=$(free_port)
  wsport=$(free_port)
  printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": %s, "echo": true}}' "$port" "$wsport" "$3" \
    > "$work/config.json"
  (
    cd "$work"
    if [ "$cores" -ge 8 ] && command -v taskset > /dev/null; then
      # A gateway's four cores; the clients keep to the others.
      taskset -c 0-3 ./orvalink-sim > stdout.txt 2> stderr.txt &
    else
      ./orvalink-sim > stdout.txt 2> stderr.txt &
    fi
    pid=$!
    for _ in $(seq 1 300); do
      grep -q "OrvaLINK is ready!" stdout.txt 2>/dev/null && break
      sleep 0.2
    done
    if ! grep -q "OrvaLINK is ready!" stdout.txt; then
      echo "hostile: the service did not start"; cat stderr.txt >&2; kill -KILL "$pid"; exit 0
    fi
    if [ "$cores" -ge 8 ] && command -v taskset > /dev/null; then
      taskset -c 4-$((cores - 1)) "$clients" "$port" "$wsport" "$pid" "$password" "$2" 80 || true
    else
      "$clients" "$port" "$wsport" "$pid" "$password" "$2" 80 || true
    fi
    kill -TERM "$pid"
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  )
  rm -rf "$work"
  work=""
}

for scenario in ${HOSTILE_SCENARIOS:-all keys keys8 keys8-256 trickle dense}; do
  activeUI=false
  [ "$scenario" = dense ] && activeUI=true
  if [ -n "$baseline" ]; then
    echo "hostile: --- $scenario: baseline ($baseline)"
    run "$baseline" "$scenario" "$activeUI"
    echo "hostile: --- $scenario: this build ($build)"
  fi
  run "$build" "$scenario" "$activeUI"
done
