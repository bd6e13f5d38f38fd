#!/usr/bin/env bash
# Fetches into the download store under load: the service with two simulated meters, each with
# one large file and 500 small ones; a client asks for both large files, then for every small
# one, 1,002 "downloadToServer" requests in all, answered while the large copies run. Prints the
# service's threads, open descriptors and resident memory when idle, at most while the requests
# come and wait, and once every file has landed; then whether every file answered "ok" landed,
# byte for byte, and was read from its meter once. Then a burst: that many store requests at once
# while the large copies run (asking again for files asked for, and listing the store; the server
# refuses what is over its 256 connections), and the descriptors of database.db the service holds
# at most, 3 s after the burst and at the end. The service runs with at most 1024 open
# descriptors, as on a gateway.
# Targets: threads and descriptors within a few of their idle level, every "ok" file stored once,
# a few descriptors of database.db at most, whatever the burst.
# Usage: bench/store_requests.sh <build-dir> [small files per meter] [large file bytes] [burst]
set -euo pipefail
build=$(cd "$1" && pwd)
small=${2:-500}
large=${3:-20000000}
burst=${4:-300}
src="$(cd "$(dirname "$0")/.." && pwd)"
. "$src/bench/lib/sim-service.bash"
binary="$build/bin/orvalink-sim"
[ -x "$binary" ] || { echo "store_requests: $binary not built"; exit 0; }

work=$(mktemp -d)
trap 'kill -KILL "${pid:-0}" 2>/dev/null || true; rm -rf "$work"' EXIT
sim_service_install "$build" "$src" "$work"
python3 - "$work/sim-devices.json" "$small" "$large" <<'PY'
import json, sys
small, large = int(sys.argv[2]), int(sys.argv[3])
meters = []
for m, serial in enumerate(["STORE1", "STORE2"]):
    files = [{"path": "/BIG%s.KXL" % "AB"[m], "size": large, "created": "2024-03-05 08:00:00"}]
    for i in range(small):
        files.append({"path": "/%s%03d.KXL" % ("AB"[m], i), "size": 2000 + i, "fill": "noise", "seed": m * 10000 + i + 1,
                      "created": "2024-03-06 %02d:%02d:%02d" % (8 + i // 3600, i // 60 % 60, i % 60)})
    meters.append({"type": "617", "subtype": "1", "serial": serial, "files": files})
json.dump(meters, open(sys.argv[1], "w"))
PY
port=$(free_port)
# Only the requests move: the automatic download is off.
printf '{"app": {"tcpPort": %d, "wsPort": %d, "activeUI": false, "autoDownload": {"enabled": false}}}' \
  "$port" "$((port + 1))" > "$work/config.json"
password=$(build_password "$build")

cd "$work"
# The descriptor limit a gateway's service gets by default.
ulimit -n 1024
sim_service_start 60 || { echo "store_requests: the service did not start"; exit 0; }

python3 - "$pid" "$port" "$password" "$small" "$large" "$work" "$burst" <<'PY'
import hashlib, json, os, sys, threading, time, urllib.request

pid, port, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
small, large, work, burst = int(sys.argv[4]), int(sys.argv[5]), sys.argv[6], int(sys.argv[7])
url = "http://127.0.0.1:%d/" % port
serials = ["STORE1", "STORE2"]

def call(command):
    data = json.dumps(command).encode()
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=300) as reply:
        return json.loads(reply.read())

def figures():
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()[0] if value.split() else ""
    return {"threads": int(status["Threads"]), "fds": len(os.listdir("/proc/%d/fd" % pid)),
            "rss": int(status["VmRSS"]) / 1024.0, "hwm": int(status["VmHWM"]) / 1024.0, "db": database_fds()}

def database_fds():
    n = 0
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            n += os.readlink("/proc/%d/fd/%s" % (pid, fd)).endswith("/database.db")
        except OSError:
            pass
    return n

token = call({"Request": "login", "Params": {"password": password}})["Response"]["token"]

def fetch(serial, path):
    return call({"Request": "downloadToServer", "token": token, "Params": {"device": serial, "value": path}})

# The meters come up after the service is ready.
for serial in serials:
    deadline = time.time() + 60
    while True:
        answer = fetch(serial, "/NONE.KXL")
        if answer.get("StatusMessage") != "Device not found" or time.time() > deadline:
            break
        time.sleep(0.2)
time.sleep(2)
idle = figures()

most = dict(idle)
sampling = True
def sample():
    while sampling:
        now = figures()
        for key in most:
            most[key] = max(most[key], now[key])
        time.sleep(0.05)
sampler = threading.Thread(target=sample)
sampler.start()

answers = {}
t0 = time.time()
for m, serial in enumerate(serials):
    answers[(serial, "/BIG%s.KXL" % "AB"[m])] = fetch(serial, "/BIG%s.KXL" % "AB"[m])
for i in range(small):
    for m, serial in enumerate(serials):
        path = "/%s%03d.KXL" % ("AB"[m], i)
        answers[(serial, path)] = fetch(serial, path)
asked = time.time() - t0
during = figures()
ok = {key for key, answer in answers.items() if answer.get("Status") == "ok"}

# The burst: half of it asks again for files asked for above, half lists the store, all at once.
import http.client
burst_answers = []
start_together = threading.Barrier(burst)
def one(i):
    m = i % 2
    if i % 4 < 2:
        command = {"Request": "downloadToServer", "token": token,
                   "Params": {"device": serials[m], "value": "/%s%03d.KXL" % ("AB"[m], (i // 4) % small)}}
    else:
        command = {"Request": "getFileListFromServer", "token": token}
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        connection.connect()
        start_together.wait()
        connection.request("POST", "/", json.dumps(command), {"Content-Type": "application/json"})
        burst_answers.append(json.loads(connection.getresponse().read()).get("Status"))
    except Exception as e:
        burst_answers.append(repr(e))
    finally:
        connection.close()
burst_threads = [threading.Thread(target=one, args=(i,)) for i in range(burst)]
t1 = time.time()
for t in burst_threads:
    t.start()
for t in burst_threads:
    t.join()
burst_time = time.time() - t1
time.sleep(3)
after_burst = figures()

def landed():
    listing = call({"Request": "getFileListFromServer", "token": token})["Response"]
    done = {}
    for meter in listing:
        for f in meter["files"]:
            if f["status"] == "downloaded":
                done[(meter["serial"], f["path"])] = f["afdPath"]
    return done

# Until every "ok" file has landed, or a minute passes without one more.
progress, last = -1, time.time()
while True:
    done = landed()
    if ok <= set(done):
        break
    if len(done) != progress:
        progress, last = len(done), time.time()
    elif time.time() - last > 60:
        break
    time.sleep(1)
drained = time.time() - t0
sampling = False
sampler.join()
after = figures()

def expected_sha(size, seed):
    # The simulated meter's noise fill (tests/sim/sim_meter_files.cpp).
    mask = (1 << 64) - 1
    def mix(x):
        x = (x + 0x9E3779B97F4A7C15) & mask
        x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & mask
        x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & mask
        return x ^ (x >> 31)
    out = bytearray()
    for word in range((size + 7) // 8):
        out += mix(((seed * 0x100000001B3) & mask) ^ word).to_bytes(8, "little")
    return hashlib.sha256(bytes(out[:size])).hexdigest()

large_sha = hashlib.sha256((bytes(range(251)) * (large // 251 + 1))[:large]).hexdigest()  # the "mod251" fill
wrong = 0
for (serial, path), stored in done.items():
    if (serial, path) not in ok:
        continue
    if path.startswith("/BIG"):
        sha = large_sha
    else:
        i = int(path[2:5])
        sha = expected_sha(2000 + i, serials.index(serial) * 10000 + i + 1)
    with open(stored, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != sha:
            wrong += 1
log = open(os.path.join(work, "logs", "debug.log"), errors="replace").read()
twice = sum(1 for (serial, path) in ok if log.count("Downloading file part: %s 0/" % path[1:]) > 1)
lost = len(ok - set(done))

print("store_requests: %d requests on 2 meters (%d small files each, large files of %d bytes), answered in %.1f s, "
      "the copies ended %.1f s after the first" % (len(answers), small, large, asked, drained))
print("  answers: %d ok, %d other (%s)" % (len(ok), len(answers) - len(ok),
      sorted({a.get("StatusMessage", "?") for a in answers.values() if a.get("Status") != "ok"})))
print("  a burst of %d store requests at once, answered in %.1f s (%s)"
      % (burst, burst_time, ", ".join("%d %s" % (burst_answers.count(a), a) for a in sorted(set(burst_answers)))))
for name, f in (("idle", idle), ("at most", most), ("after the requests", during), ("3 s after the burst", after_burst),
                ("at the end", after)):
    print("  %-19s threads %3d  descriptors %3d (database.db %3d)  resident %.1f MB (peak %.1f MB)"
          % (name, f["threads"], f["fds"], f["db"], f["rss"], f["hwm"]))
print("  targets: threads within a few of idle (+%d), descriptors within a few of idle (+%d), a few of database.db "
      "(at most %d, %d 3 s after the burst)"
      % (most["threads"] - idle["threads"], most["fds"] - idle["fds"], most["db"], after_burst["db"]))
print("  files answered ok and not landed: %d; landed with other bytes: %d; read from the first byte more than "
      "once: %d" % (lost, wrong, twice))
PY
sim_service_stop
