#!/usr/bin/env bash
# Resident memory at steady state: the service with 20 simulated meters and a full hour of
# history planted in "buffer.db", a client reading 5-minute result and spectrum histories in a
# loop, sampled for some minutes after a minute of warm-up (target: under 48 MB and flat); then
# one-hour reads, and how long until the resident memory is back under the target (target:
# within a minute).
# Usage: bench/service_memory.sh <build-dir> [loop seconds]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-240}
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
binary="$build/bin/orvalink-sim"
plant="$build/bench/history_plant"
for exe in "$binary" "$plant"; do
  [ -x "$exe" ] || { echo "service_memory: $exe not built"; exit 0; }
done

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
sim_service_install "$build" "$src" "$work"
serials=$(seq -f "MEM%02g" 0 19)
python3 - "$work/sim-devices.json" $serials <<'PY'
import json, sys
json.dump([{"type": "617", "subtype": "1", "serial": s} for s in sys.argv[2:]], open(sys.argv[1], "w"))
PY
"$plant" "$work/buffer.db" 3600 $serials >/dev/null
port=$(free_port)
printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false}}' "$port" "$((port + 1))" > "$work/config.json"
password=$(sed -n 's/^ORVA_DEFAULT_PASSWORD:STRING=//p' "$build/CMakeCache.txt")

cd "$work"
sim_service_start 60 || { echo "service_memory: the service did not start"; exit 0; }
sleep 10  # meters found and their loops running

python3 - "$pid" "$port" "$password" "$seconds" <<'PY'
import json, sys, time, urllib.request

pid, port, password, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
url = "http://127.0.0.1:%d/" % port
target_mb = 48.0

def call(command):
    data = json.dumps(command).encode()
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=300) as reply:
        return reply.read()

def rss_mb():
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0

token = json.loads(call({"Request": "login", "Params": {"password": password}}))["Response"]["token"]

def history(name, period):
    return len(call({"Request": name, "token": token, "Params": {"period": period}}))

def loop(duration, samples):
    start = time.time()
    last_sample = 0.0
    reads = 0
    while time.time() - start < duration:
        history("getResultsHistory", 300)
        history("getSpectrumHistory", 300)
        reads += 2
        if time.time() - last_sample >= 5:
            last_sample = time.time()
            samples.append((last_sample - start, rss_mb()))
    return reads

# A minute of reads first: each meter's newest seconds are held as ready measurements, which fill
# as new polls come in after the start; the steady state follows.
warmup = []
loop(60, warmup)
print("service_memory: %.1f MB after a minute of reads (warm-up, not judged)" % rss_mb())
samples = []
t0 = time.time()
reads = loop(seconds, samples)
values = [v for _, v in samples]
quarter = max(1, len(values) // 4)
first, last = sum(values[:quarter]) / quarter, sum(values[-quarter:]) / quarter
print("service_memory: 20 meters, an hour planted, %d five-minute history reads in %.0f s" % (reads, time.time() - t0))
print("service_memory: resident %.1f MB min, %.1f MB max, %.1f MB last (target < %.0f MB); "
      "first quarter %.1f MB, last quarter %.1f MB (drift %+.1f MB)" %
      (min(values), max(values), values[-1], target_mb, first, last, last - first))

t1 = time.time()
sizes = (history("getResultsHistory", 3600), history("getSpectrumHistory", 3600))
took = time.time() - t1
peak = rss_mb()
after = []
back = None
loop_start = time.time()
while time.time() - loop_start < 90:
    history("getResultsHistory", 300)
    history("getSpectrumHistory", 300)
    now = rss_mb()
    after.append(now)
    if back is None and now < target_mb:
        back = time.time() - loop_start
with open("/proc/%d/status" % pid) as status:
    hwm = [int(l.split()[1]) / 1024.0 for l in status if l.startswith("VmHWM:")][0]
print("service_memory: one-hour reads (%.1f MB + %.1f MB of reply) in %.1f s: resident %.1f MB just after, "
      "peak %.1f MB" % (sizes[0] / 1e6, sizes[1] / 1e6, took, peak, hwm))
print("service_memory: after the one-hour reads: %s (target within 60 s), %.1f MB after 90 s of five-minute reads" %
      ("under %.0f MB after %.0f s" % (target_mb, back) if back is not None else "not under %.0f MB in 90 s" % target_mb,
       after[-1]))
ok = max(values) < target_mb and abs(last - first) < 4 and back is not None and back <= 60
print("service_memory: %s" % ("MET" if ok else "NOT MET"))
PY
kill -TERM $pid
wait $pid || true
