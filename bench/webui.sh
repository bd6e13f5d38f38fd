#!/usr/bin/env bash
# Load test of the web UI's relay with wrk (4 threads, 64 connections): POST "/" through the UI
# beside the same POST straight at the API it relays to, in one run. Target: the relayed rate at
# least 0.5 of the direct one, its p99 at most 5 ms above the direct p99.
# Usage: bench/webui.sh <build dir> [seconds]
set -uo pipefail
build=${1:?build dir}
seconds=${2:-10}
exe="$build/bench/webui_bench_server"
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
[ -x "$exe" ] || { echo "missing $exe: build the target webui_bench_server"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; }; rm -rf "$work"; }
trap cleanup EXIT

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"Request": "getVersion"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# Its log folder stays out of the build tree.
cp "$exe" "$work/"
"$work/webui_bench_server" >"$work/server.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  ui=$(sed -n 's/^PORT //p' "$work/server.out"); api=$(sed -n 's/^API //p' "$work/server.out")
  [ -n "$ui" ] && [ -n "$api" ] && break
  sleep 0.1
done
[ -n "${ui:-}" ] || { echo "the bench server did not start"; cat "$work/server.out"; exit 1; }

ms() {  # wrk's latency text in ms
  awk -v p="$1" 'BEGIN { m = p; if (p ~ /us$/) { sub(/us$/, "", m); m /= 1000 } else if (p ~ /ms$/) { sub(/ms$/, "", m) }
    else if (p ~ /s$/) { sub(/s$/, "", m); m *= 1000 }; printf "%.3f", m + 0 }'
}
run() {  # run <label> <port> <file>
  local out rps p99
  out=$(wrk -t4 -c64 -d"${seconds}s" --latency -s "$work/post.lua" "http://127.0.0.1:$2/" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out" | tr '\n' ' ')
  printf '%-28s %12s req/s   p99 %10s   %s\n' "$1" "$rps" "$p99" "$errors"
  echo "$rps $(ms "$p99")" >"$work/$3"
}

echo "wrk -t4 -c64 -d${seconds}s, POST {\"Request\": \"getVersion\"}"
run 'API directly' "$api" direct.txt
run 'through the web UI' "$ui" relayed.txt
read -r drps dp99 <"$work/direct.txt"
read -r rrps rp99 <"$work/relayed.txt"
awk -v d="$drps" -v r="$rrps" -v dp="$dp99" -v rp="$rp99" 'BEGIN {
  ratio = (d > 0) ? r / d : 0; extra = rp - dp
  printf "relayed / direct: %.2f (target >= 0.50)   p99 added: %.2f ms (target <= 5 ms)   %s\n", ratio, extra,
         (ratio >= 0.5 && extra <= 5) ? "MET" : "NOT MET"
}'
