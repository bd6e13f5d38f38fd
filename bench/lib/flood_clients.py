# Clients for bench/hostile_limits.sh: sockets that take every place of a server they can get,
# and honest clients timed among them.
import http.client
import json
import os
import select
import socket
import ssl
import threading
import time

from answer_clients import ws_frame


class ReconnectingIdlers:
    """`count` connections to 127.0.0.1:port from `sources` in turn that send nothing, each opened
    again as soon as the server closes it, until stop()."""

    def __init__(self, port, count, sources):
        self.port, self.count, self.sources = port, count, sources
        self.opened = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        socks = []
        while not self._stop.is_set():
            while len(socks) < self.count:
                s = socket.socket()
                try:
                    s.bind((self.sources[self.opened % len(self.sources)], 0))
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", self.port))
                except OSError:
                    s.close()
                    break
                self.opened += 1
                socks.append(s)
            readable, _, _ = select.select(socks, [], [], 0.05)
            for s in readable:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    s.close()
                    socks.remove(s)
        for s in socks:
            s.close()

    def stop(self):
        self._stop.set()
        self._thread.join()


def timed_version(port, timeout=10.0):
    """A getVersion on the API: (seconds, status; 0 when none came within `timeout`)."""
    start = time.time()
    try:
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        connection.request("POST", "/", body=json.dumps({"Request": "getVersion"}))
        reply = connection.getresponse()
        reply.read()
        connection.close()
        return time.time() - start, reply.status
    except (OSError, http.client.HTTPException):
        return time.time() - start, 0


_UPGRADE = ("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()


def timed_ws_login(port, password, tls, timeout=15.0):
    """A WebSocket login (TLS when `tls`): (seconds, True when the token came within `timeout`)."""
    start = time.time()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            s = context.wrap_socket(s)
        s.sendall(_UPGRADE)
        reply = b""
        while b"\r\n\r\n" not in reply:
            got = s.recv(4096)
            if not got:
                return time.time() - start, False
            reply += got
        if b" 101 " not in reply.split(b"\r\n")[0]:
            return time.time() - start, False
        s.sendall(ws_frame(json.dumps({"Request": "login", "Params": {"password": password}}).encode()))
        got = s.recv(4096)
        s.close()
        return time.time() - start, len(got) > 2 and got[0] == 0x81
    except (OSError, ssl.SSLError):
        return time.time() - start, False
