#!/usr/bin/env bash
# Load test of the JSON API with wrk (4 threads, 64 connections) against "getVersion", one
# connection per request and kept-alive connections, each beside the same run against a minimal
# Beast "hello" server: requests per second and p99 latency.
# With a second build (of the code before a change), its API runs in the same run, beside them,
# with the arguments in $BEFORE_ARGS (port, worker threads, io threads; default "0 4 1").
# Usage: bench/api.sh <build dir> [seconds] [build dir before]
set -uo pipefail
build=${1:?build dir}
seconds=${2:-10}
before=${3:-}
bin="$build/bench"
command -v wrk >/dev/null || { echo "wrk is not installed (Debian package wrk)"; exit 1; }
for exe in api_bench_server api_bench_hello; do
  [ -x "$bin/$exe" ] || { echo "missing $bin/$exe: build the target $exe"; exit 1; }
done

work=$(mktemp -d)
# start() runs in a command substitution, a subshell: the servers' ids go through a file.
cleanup() {
  if [ -f "$work/pids" ]; then
    while read -r p; do kill "$p" 2>/dev/null; done <"$work/pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"Request": "getVersion"}'
wrk.headers["Content-Type"] = "application/json"
LUA
# The same request asking the server to close after its answer: one connection per request.
{ cat "$work/post.lua"; echo 'wrk.headers["Connection"] = "close"'; } >"$work/post-close.lua"

start() {  # start <name> <command...>: runs it, waits for "PORT n", prints n
  local name=$1; shift
  "$@" >"$work/$name.out" 2>&1 &
  echo $! >>"$work/pids"
  for _ in $(seq 100); do
    port=$(sed -n 's/^PORT //p' "$work/$name.out")
    [ -n "$port" ] && { echo "$port"; return; }
    sleep 0.1
  done
  echo "could not start $name" >&2; exit 1
}

run() {  # run <label> <port> <result file> <script>: prints "label  rps  p99"
  local out rps p99
  out=$(wrk -t4 -c64 -d"${seconds}s" --latency -s "$work/$4" "http://127.0.0.1:$2/" 2>&1)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/' <<<"$out" | tr '\n' ' ')
  printf '%-40s %12s req/s   p99 %10s   %s\n' "$1" "$rps" "$p99" "$errors"
  echo "$rps $p99" >"$work/$3"
}

# The API logs every exchange as the service does; keep its log folder out of the build tree.
mkdir -p "$work/api"
cp "$bin/api_bench_server" "$work/api/"
api=$(start api "$work/api/api_bench_server")
hello=$(start hello "$bin/api_bench_hello" close 1)
hello_keep=$(start hello_keep "$bin/api_bench_hello" keep 1)
if [ -n "$before" ]; then
  mkdir -p "$work/before"
  cp "$before/bench/api_bench_server" "$work/before/"
  # shellcheck disable=SC2086
  api_before=$(start before "$work/before/api_bench_server" ${BEFORE_ARGS:-0 4 1})
fi

echo "wrk -t4 -c64 -d${seconds}s, POST {\"Request\": \"getVersion\"}"
run 'hello (Beast, close per request)' "$hello" hello.txt post.lua
run 'OrvaLINK API, Connection: close' "$api" api.txt post-close.lua
[ -n "$before" ] && run 'OrvaLINK API before, Connection: close' "$api_before" before.txt post-close.lua
run 'hello (Beast, keep-alive; reference)' "$hello_keep" keep.txt post.lua
run 'OrvaLINK API, keep-alive' "$api" api_keep.txt post.lua
[ -n "$before" ] && run 'OrvaLINK API before, keep-alive' "$api_before" before_keep.txt post.lua

# compare <label> <api result> <reference result> <p99 ceiling in ms> <least share of the reference>
compare() {
  read -r rrps _ <"$work/$3"
  read -r arps ap99 <"$work/$2"
  awk -v label="$1" -v a="$arps" -v h="$rrps" -v p="$ap99" -v ceiling="$4" -v share="$5" 'BEGIN {
    ms = p; if (p ~ /us$/) { sub(/us$/, "", ms); ms /= 1000 } else if (p ~ /ms$/) { sub(/ms$/, "", ms) } else if (p ~ /s$/) { sub(/s$/, "", ms); ms *= 1000 }
    ms += 0  # a number, not the text left by sub()
    ratio = (h > 0) ? a / h : 0
    printf "%s: API / ceiling %.2f (target >= %.2f)   API p99 %.2f ms (target < %d ms)   %s\n", label, ratio, share,
           ms, ceiling, (ratio >= share && ms < ceiling) ? "MET" : "NOT MET"
  }'
}
compare "one request per connection" api.txt hello.txt 10 0.6
compare "keep-alive" api_keep.txt keep.txt 5 0.5
if [ -n "$before" ]; then
  compare "before, one request per connection" before.txt hello.txt 10 0.6
  compare "before, keep-alive" before_keep.txt keep.txt 5 0.5
fi
