#!/usr/bin/env bash
# The settings requests under load: wrk "getConfig" beside the "getVersion" stand-in on the same
# bench server in one run (target: at least 0.8 of its rate), then 200 sequential
# "setAfdConfig" against a bare atomic write of the same "config.json" (target: at most twice).
# Usage: bench/config.sh <build dir> [seconds]
set -uo pipefail
build=${1:?build dir}
seconds=${2:-10}
bin="$build/bench"
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
for exe in api_bench_server config_afd_bench; do
  [ -x "$bin/$exe" ] || { echo "missing $bin/$exe: build the target $exe"; exit 1; }
done

work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; rm -rf "$work"; }
trap cleanup EXIT

# The server's data folder (its settings and logs) is the folder it runs from.
mkdir -p "$work/api"
cp "$bin/api_bench_server" "$work/api/"
: >"$work/api.out"
"$work/api/api_bench_server" 0 4 1 >"$work/api.out" 2>&1 &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^PORT //p' "$work/api.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "could not start api_bench_server"; exit 1; }

run() {  # run <request name>: prints "name rps p99" and keeps the rate
  cat >"$work/$1.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"Request": "$1"}'
wrk.headers["Content-Type"] = "application/json"
LUA
  local out rps p99
  out=$(wrk -t4 -c64 -d"${seconds}s" --latency -s "$work/$1.lua" "http://127.0.0.1:$port/" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out" | tr '\n' ' ')
  printf '%-24s %12s req/s   p99 %10s   %s\n' "$1" "$rps" "$p99" "$errors"
  echo "$rps" >"$work/$1.rate"
}

echo "wrk -t4 -c64 -d${seconds}s against one bench server, one request per connection"
run getVersion
run getConfig
awk -v c="$(cat "$work/getConfig.rate")" -v v="$(cat "$work/getVersion.rate")" 'BEGIN {
  ratio = (v > 0) ? c / v : 0
  printf "getConfig / getVersion: %.2f (target >= 0.80)   %s\n", ratio, (ratio >= 0.8) ? "MET" : "NOT MET"
}'

"$bin/config_afd_bench" 200
