#!/usr/bin/env bash
# The servers' bounds against the process's own limits and against floods of sockets, on the
# loopback only, the service on four cores:
#   - under an open-file limit of 200 (the servers' full places need about a thousand
#     descriptors), 300 idle connections to the web UI from twenty addresses, each opened again as
#     soon as it is closed, for a minute: how many of the API's getVersion asked meanwhile (two a
#     second) are answered, the slowest, and the lines the warning and error logs got in that
#     minute, failed accepts among them (target: every one answered, a few lines at most);
#   - 300 sockets to the WebSocket server (TLS) opened again as soon as they are closed, from four
#     loopback addresses and from a hundred: how many logins asked meanwhile get their token, and
#     the slowest (target: every one).
# With a second build (of the code before a change), its service runs the same in the same run,
# and the figures stand side by side.
# Usage: bench/hostile_limits.sh <build-dir> [build-dir before]
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"

run_build() {  # run_build <label> <build dir>
  local label=$1 build binary work port wsport password
  build=$(cd "$2" && pwd)
  binary="$build/bin/orvalink-sim"
  [ -x "$binary" ] || { echo "hostile_limits: $binary not built"; return 0; }
  command -v openssl > /dev/null || { echo "hostile_limits: openssl not found"; return 0; }
  work=$(mktemp -d)
  sim_service_install "$build" "$src" "$work"
  echo '[]' > "$work/sim-devices.json"
  port=$(free_port)
  wsport=$(free_port)
  printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": true}}' "$port" "$wsport" > "$work/config.json"
  password=$(build_password "$build")
  (
    cd "$work"
    trap 'kill -KILL "${pid:-0}" 2>/dev/null || true' EXIT
    sim_service_wrap="taskset -c 0-3 prlimit --nofile=200:200"
    sim_service_start 60 || { echo "hostile_limits: the service did not start"; exit 0; }
    ui=$(sed -n 's/.*Starting UI without SSL on port: //p' stdout.txt | head -1)
    PYTHONPATH="$src/bench/lib" python3 - "$label" "$port" "$ui" <<'PY'
import glob, sys, time
from flood_clients import ReconnectingIdlers, timed_version

label, port, ui = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def lines(names, part=""):
    total = 0
    for name in names:
        try:
            with open(name, errors="replace") as log:
                total += sum(1 for line in log if part in line)
        except OSError:
            pass
    return total

troubles = ["logs/warning.log", "logs/error.log"]

warned = any("open-file limit of 200" in open(n, errors="replace").read() for n in glob.glob("logs/*.log"))
before = lines(troubles)
failed_before = lines(troubles, "accept failed")
flood = ReconnectingIdlers(ui, 300, ["127.0.2.%d" % (1 + i) for i in range(20)])
asked = answered = 0
slowest = 0.0
end = time.time() + 60
while time.time() < end:
    seconds, status = timed_version(port)
    asked += 1
    answered += status == 200
    slowest = max(slowest, seconds)
    time.sleep(max(0.0, 0.5 - seconds))
flood.stop()
written = lines(troubles) - before
failed = lines(troubles, "accept failed") - failed_before
print("hostile_limits [%s]: open-file limit 200, 300 idle web UI clients opened again and again for a minute "
      "(%d sockets): %d of %d API getVersion answered, slowest %.2f s; the warning and error logs got %d lines in "
      "the minute, %d of them failed accepts; the limit warned of in words: %s (target: all answered, a few "
      "lines): %s" % (
          label, flood.opened, answered, asked, slowest, written, failed, "yes" if warned else "no",
          "MET" if answered == asked and written <= 10 else "NOT MET"))
PY
    sim_service_stop
    # The WebSocket flood over TLS, without the limit.
    mkdir -p certificates
    openssl req -x509 -newkey rsa:2048 -nodes -keyout certificates/key.pem -out certificates/cert.pem -days 2 \
      -subj "/CN=127.0.0.1" > /dev/null 2>&1
    sim_service_wrap="taskset -c 0-3"
    sim_service_start 60 || { echo "hostile_limits: the service did not start with TLS"; exit 0; }
    PYTHONPATH="$src/bench/lib" python3 - "$label" "$wsport" "$password" <<'PY'
import sys, time
from flood_clients import ReconnectingIdlers, timed_ws_login

label, wsport, password = sys.argv[1], int(sys.argv[2]), sys.argv[3]
for title, count in (("four addresses", 4), ("a hundred addresses", 100)):
    flood = ReconnectingIdlers(wsport, 300, ["127.0.3.%d" % (1 + i) for i in range(count)])
    time.sleep(2)  # the flood takes every place it can first
    tries = ok = 0
    slowest = 0.0
    end = time.time() + 30
    while time.time() < end:
        seconds, token = timed_ws_login(wsport, password, True)
        tries += 1
        ok += token
        slowest = max(slowest, seconds)
        time.sleep(0.5)
    flood.stop()
    print("hostile_limits [%s]: WebSocket logins among 300 sockets opened again and again from %s (%d sockets "
          "opened): %d of %d logged in, slowest %.2f s (target: all): %s" % (
              label, title, flood.opened, ok, tries, slowest, "MET" if ok == tries else "NOT MET"))
    time.sleep(6)  # the flood's last sockets time out
PY
    sim_service_stop
  )
  rm -rf "$work"
}

run_build after "$1"
if [ -n "${2:-}" ]; then run_build before "$2"; fi
