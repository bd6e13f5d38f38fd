# Clients and probes for the file-answer benchmarks (bench/file_answers.sh, bench/archive_4gib.sh):
# requests to the running service, clients that ask for a file and never read it, and the
# service's resident memory and the disk its unlinked temporary files take.
import json
import os
import socket
import sqlite3
import time
import urllib.request


class Service:
    def __init__(self, pid, port, wsport=None):
        self.pid, self.port, self.wsport = pid, port, wsport
        self.token = ""

    def call(self, command, timeout=60):
        data = json.dumps(command).encode()
        request = urllib.request.Request("http://127.0.0.1:%d/" % self.port, data=data,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.read()

    def login(self, password):
        answer = json.loads(self.call({"Request": "login", "Params": {"password": password}}))
        self.token = answer["Response"]["token"]

    def command(self, name, params):
        return {"Request": name, "token": self.token, "Params": params}

    def wait_for_meter(self, serial, seconds=30):
        end = time.time() + seconds
        while time.time() < end:
            probe = json.loads(self.call(self.command("downloadFile", {"device": serial, "mode": "byPath", "value": "/NONE"})))
            if probe.get("StatusMessage") == "File not found":
                return True
            time.sleep(0.2)
        return False

    def rss_mb(self):
        return self._status("VmRSS:")

    def anon_mb(self):
        """Resident memory that is not a mapped file (heap, stacks): what answers can take."""
        return self._status("RssAnon:")

    def peak_mb(self):
        return self._status("VmHWM:")

    def _status(self, key):
        with open("/proc/%d/status" % self.pid) as status:
            for line in status:
                if line.startswith(key):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def spill_mb(self):
        """The disk taken by the service's open, unlinked files (the archives' entries)."""
        total = 0
        folder = "/proc/%d/fd" % self.pid
        for fd in os.listdir(folder):
            try:
                if not os.readlink(os.path.join(folder, fd)).endswith("(deleted)"):
                    continue
                total += os.stat(os.path.join(folder, fd)).st_blocks * 512
            except OSError:
                pass
        return total / 1048576.0

    def http_silent(self, command, count):
        """`count` clients that post `command` and never read the answer."""
        body = json.dumps(command).encode()
        head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % len(body)).encode()
        clients = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(head + body)
            clients.append(s)
        return clients

    def ws_silent(self, command, count):
        """`count` WebSocket clients that send the token and `command`, then never read."""
        clients = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", self.wsport))
            s.sendall(("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
            reply = b""
            while b"\r\n\r\n" not in reply:
                got = s.recv(1)
                if not got:
                    raise RuntimeError("the WebSocket handshake failed")
                reply += got
            s.sendall(ws_frame(self.token.encode()))
            s.sendall(ws_frame(json.dumps(command).encode()))
            clients.append(s)
        return clients


def ws_frame(payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x81])
    if n < 126:
        head += bytes([0x80 | n])
    else:
        head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def sample(service, seconds, values, probe=None, every=0.5):
    """Samples resident memory (and `probe`, if given) for `seconds`; returns the probe's peak."""
    end = time.time() + seconds
    peak = 0.0
    while time.time() < end:
        values.append(service.rss_mb())
        if probe:
            peak = max(peak, probe())
        time.sleep(every)
    return peak


def after_close(service, idle, seconds=30, margin=8.0):
    """Resident memory after the clients left: (seconds until within `margin` MB of idle or
    None, the figure at the end)."""
    start = time.time()
    back = None
    now = service.rss_mb()
    while time.time() - start < seconds:
        now = service.rss_mb()
        if back is None and now <= idle + margin:
            back = time.time() - start
        time.sleep(0.5)
    return back, now


def warm_up(open_clients, seconds=5):
    """A few clients of the same kind first, so that idle already holds the code and the
    structures that serving them touches once."""
    clients = open_clients()
    time.sleep(seconds)
    for c in clients:
        c.close()
    time.sleep(3)


def stored_copy_name(path, created):
    """The store's name for a meter file's copy: its stem, the creation time, its extension (as
    the service names the copies it makes, and as it requires of the copies it serves)."""
    name = path.rsplit("/", 1)[-1]
    stem, _, rest = name.partition(".")
    extension = rest.split(".", 1)[0]
    stamp = created.replace(" ", "_").replace(":", "-")
    return "%s_%s.%s" % (stem, stamp, extension)


def plant_stored_copies(database, store, serial, files):
    """Rows of status "downloaded" for `files` ((meter path, bytes on disk), written by the caller
    under `store`/`serial` as the meter names them) in the download database the service made;
    each written file is moved to the store's name for it."""
    created = "2024-03-06 08:00:00"
    db = sqlite3.connect(database)
    for address, (path, size) in enumerate(files):
        written = os.path.join(store, serial, path.lstrip("/"))
        stored = os.path.join(os.path.dirname(written), stored_copy_name(path, created))
        os.rename(written, stored)
        db.execute("INSERT INTO file (onDevicePath, date_created, device_serial, deviceType, afdPath, onDeviceSize, "
                   "status, dateDownloaded, fileAddressOnDevice, fileDiskOnDevice) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   (path, created, serial, "KX17", stored, size, "downloaded",
                    "2024-03-06 09:00:00.000000", 1000 + address, 0))
    db.commit()
    db.close()


def silent_from(port, command, sources, receive_buffer=16384):
    """One client per entry of `sources` (addresses of 127.0.0.0/8) that posts `command` and never
    reads the answer; each with a small receive buffer, so the service soon holds what it sends."""
    body = json.dumps(command).encode()
    head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: %d\r\n\r\n" % len(body)).encode()
    clients = []
    for source in sources:
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(head + body)
        clients.append(s)
    return clients


def answer_status(client, timeout=5.0):
    """The status of the answer that has begun on `client`, without taking it (0: none came)."""
    end = time.time() + timeout
    while time.time() < end:
        try:
            line = client.recv(12, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        except BlockingIOError:
            time.sleep(0.01)
            continue
        except OSError:
            return 0
        if len(line) == 12:
            return int(line[9:12])
        if not line:
            return 0
        time.sleep(0.01)
    return 0


def timed_exchange(port, command, source="127.0.0.1", timeout=120.0):
    """Posts `command` from `source` and reads the whole answer: (seconds, status, bytes of body);
    status 0 when no whole answer came within `timeout`."""
    import http.client
    start = time.time()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout, source_address=(source, 0))
        connection.request("POST", "/", body=json.dumps(command), headers={"Content-Type": "application/json"})
        reply = connection.getresponse()
        length = 0
        while True:
            piece = reply.read(1 << 20)
            if not piece:
                break
            length += len(piece)
        status = reply.status
        connection.close()
    except (OSError, http.client.HTTPException):
        return time.time() - start, 0, 0
    return time.time() - start, status, length
