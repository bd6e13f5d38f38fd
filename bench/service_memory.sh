#!/usr/bin/env bash
# Resident memory of the service with 20 simulated meters of a site's real mix of models, all
# measuring, and a full hour of their history planted in "buffer.db":
#  - at steady state, a client reading 5-minute result and spectrum histories in a loop, sampled
#    for some minutes after a minute of warm-up (target: under 36 MiB and flat);
#  - one-hour "getSpectrumHistory" and "getResultsHistory", alone and four at once: the peak
#    while they are answered (targets: one under 64 MB, four under 100 MB), resident memory in
#    the minute after (target: under 36 MiB within 60 s), and each answer's time beside the time
#    one read of the same stored rows takes just before (target: within 1.5 times that), on the
#    clock and in CPU;
#  - the history row size per model.
# Usage: bench/service_memory.sh <build-dir> [loop seconds] [clients at once, e.g. "1 4"]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-240}
at_once=${3:-1 4}
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
binary="$build/bin/orvalink-sim"
plant="$build/bench/history_plant"
reader="$build/bench/history_read"
for exe in "$binary" "$plant" "$reader"; do
  [ -x "$exe" ] || { echo "service_memory: $exe not built"; exit 0; }
done

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
sim_service_install "$build" "$src" "$work"
# 2 x 611, 2 x 613, 3 x 617, 2 x 619, 2 x 620, 624, 2 x 640, 2 x 653, 2 x 663, 2 x 664.
meters=""
i=0
for type in 611 611 613 613 617 617 617 619 619 620 620 624 640 640 653 653 663 663 664 664; do
  meters="$meters $type:MEM$(printf %02d $i)"
  i=$((i + 1))
done
python3 - "$work/sim-devices.json" $meters <<'PY'
import json, sys
entries = [m.split(":") for m in sys.argv[2:]]
json.dump([{"type": t, "subtype": "1", "serial": s, "measuring": True} for t, s in entries], open(sys.argv[1], "w"))
PY
"$plant" "$work/buffer.db" 3600 $meters >/dev/null
python3 - "$work/buffer.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("select serial, avg(length(value)), count(*) from buffer group by serial order by serial").fetchall()
print("service_memory: history rows planted: %d meters, %d rows, %.1f MB" %
      (len(rows), sum(r[2] for r in rows), sum(r[1] * r[2] for r in rows) / 1e6))
PY
port=$(free_port)
printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false}}' "$port" "$((port + 1))" > "$work/config.json"
password=$(build_password "$build")

cd "$work"
sim_service_start 60 || { echo "service_memory: the service did not start"; exit 0; }
sleep 10  # meters found and their loops running

python3 - "$pid" "$port" "$password" "$seconds" "$reader" "$work/buffer.db" "$at_once" <<'PY'
import json, os, re, subprocess, sys, threading, time, urllib.request

pid, port, password, seconds = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
reader, database = sys.argv[5], sys.argv[6]
at_once = [int(n) for n in sys.argv[7].split()]
url = "http://127.0.0.1:%d/" % port
# Resident memory in MiB, the peaks of one-hour answers in MB.
target_mib, one_peak_mb, four_peak_mb, time_factor = 36.0, 64.0, 100.0, 1.5

def call(command):
    """The answer's length, read piece by piece: the client holds no whole answer."""
    data = json.dumps(command).encode()
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    length = 0
    with urllib.request.urlopen(request, timeout=600) as reply:
        while True:
            piece = reply.read(1 << 20)
            if not piece:
                break
            length += len(piece)
    return length

def status_mib(field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024.0
    return 0.0

def rss_mib():
    return status_mib("VmRSS")

def reset_peak():
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")

login = {"Request": "login", "Params": {"password": password}}
data = json.dumps(login).encode()
with urllib.request.urlopen(urllib.request.Request(url, data=data)) as reply:
    token = json.loads(reply.read())["Response"]["token"]

def history(name, period):
    return call({"Request": name, "token": token, "Params": {"period": period}})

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
            samples.append((last_sample - start, rss_mib()))
    return reads

verdicts = []

# A minute of reads first, so the service's caches and allocator pools are in use; the steady
# state follows.
warmup = []
loop(60, warmup)
print("service_memory: %.1f MiB after a minute of reads (warm-up, not judged)" % rss_mib())
samples = []
t0 = time.time()
reads = loop(seconds, samples)
values = [v for _, v in samples]
quarter = max(1, len(values) // 4)
first, last = sum(values[:quarter]) / quarter, sum(values[-quarter:]) / quarter
print("service_memory: 20 meters, an hour planted, %d five-minute history reads in %.0f s" % (reads, time.time() - t0))
print("service_memory: resident %.1f MiB min, %.1f MiB max, %.1f MiB last (target < %.0f MiB); "
      "first quarter %.1f MiB, last quarter %.1f MiB (drift %+.1f MiB)" %
      (min(values), max(values), values[-1], target_mib, first, last, last - first))
verdicts.append(max(values) < target_mib and abs(last - first) < 4)

# The floor of a history answer's time: one read of the stored rows (the same file, the service
# running beside it), as the store reads them for an answer. Taken again just before each answer
# that is held to it, since the machine may be busier or quieter by then.
def read_rows():
    line = subprocess.run([reader, database], capture_output=True, text=True, check=True).stdout.strip()
    wall = float(re.search(r" in ([0-9.]+) s$", line).group(1))
    cpu = re.search(r" with ([0-9.]+) s of CPU", line)
    return line.split(": ", 1)[1], wall, float(cpu.group(1)) if cpu else wall

def cpu_seconds():
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

read_text, read_seconds, read_cpu = read_rows()
print("service_memory: one read of the stored rows: %s" % read_text)

def one_hour(name, clients):
    """`clients` one-hour reads at once, then a minute without requests."""
    global read_seconds, read_cpu
    if clients == 1:
        read_seconds, read_cpu = read_rows()[1:]
    before = rss_mib()
    cpu_before = cpu_seconds()
    reset_peak()
    results = [None] * clients
    def read(i):
        t = time.time()
        results[i] = (history(name, 3600), time.time() - t)
    threads = [threading.Thread(target=read, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    cpu = cpu_seconds() - cpu_before
    peak = status_mib("VmHWM") * 2**20 / 1e6
    just_after = rss_mib()
    back = None
    done = time.time()
    while time.time() - done < 60:
        time.sleep(1)
        if back is None and rss_mib() < target_mib:
            back = time.time() - done
    minute = rss_mib()
    sizes = [r[0] for r in results]
    times = [r[1] for r in results]
    peak_target = one_peak_mb if clients == 1 else four_peak_mb
    # Four at once share the machine: only one answer alone is held to its time.
    met = peak < peak_target and back is not None and (clients > 1 or max(times) <= time_factor * read_seconds)
    verdicts.append(met)
    print("service_memory: %s one hour, %d at once: %.1f MB each in %s s, %.2f times one read of the rows "
          "(%.1f s%s; the service's CPU %.1f s, %.2f times the read's %.1f s); resident %.1f MiB before, peak "
          "%.1f MB (target < %.0f MB), %.1f MiB just after, %.1f MiB after a minute (%s) %s" %
          (name, clients, sizes[0] / 1e6, "/".join("%.1f" % t for t in times), max(times) / read_seconds,
           read_seconds, "; target %.1f" % time_factor if clients == 1 else "", cpu, cpu / (clients * read_cpu),
           clients * read_cpu, before, peak, peak_target, just_after, minute,
           "under %.0f MiB after %.0f s" % (target_mib, back) if back is not None else "not under %.0f MiB" % target_mib,
           "MET" if met else "NOT MET"))

for name in ("getSpectrumHistory", "getResultsHistory"):
    for clients in at_once:
        one_hour(name, clients)
print("service_memory: %s" % ("MET" if all(verdicts) else "NOT MET"))
PY
sim_service_stop
