"""Signaling peers that misbehave, for the end-to-end tests: one that takes
the WebSocket and never answers, and a relay to the simulator's Tarn
endpoint that can stop reading what the bridge sends."""

import base64
import hashlib
import re
import socket
import threading
from typing import List, Optional

_WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def _listener(rcvbuf: Optional[int] = None, mss: Optional[int] = None) -> socket.socket:
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    # Accepted sockets inherit these; set before listen so the SYN-ACK
    # already advertises them.
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if mss:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    return s


class SilentTarn:
    """Accepts every upgrade, then reads and never sends a message."""

    def __init__(self):
        self.sock = _listener()
        self.port = self.sock.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}/tarn"
        self.received = bytearray()
        self.upgraded = threading.Event()
        self.lock = threading.Lock()
        self.conns: List[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c: socket.socket):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = c.recv(4096)
            if not chunk:
                return
            head += chunk
        m = re.search(rb"(?im)^sec-websocket-key:\s*(\S+)", head)
        accept = base64.b64encode(hashlib.sha1(m.group(1) + _WS_GUID).digest())
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self.upgraded.set()
        while True:
            try:
                data = c.recv(65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.received += data

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class TarnRelay:
    """Relays the bridge's signaling connections to the simulator's /tarn.
    After stall() it stops reading from the bridge (its socket's window goes
    to zero once the small receive buffer is full) while the simulator's
    messages still reach the bridge. The small segment size keeps the
    bridge's send buffer small, so a few answers fill it."""

    def __init__(self, rcvbuf: int = 4096, mss: int = 536):
        self.sock = _listener(rcvbuf=rcvbuf, mss=mss)
        self.port = self.sock.getsockname()[1]
        self.url = f"ws://127.0.0.1:{self.port}/tarn"
        self.target_port = 0  # the simulator's, set once it runs
        self.stalled = threading.Event()
        self.connections = 0
        self.socks: List[socket.socket] = []
        threading.Thread(target=self._accept, daemon=True).start()

    def stall(self):
        self.stalled.set()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            try:
                up = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
            except OSError:
                c.close()
                continue
            up.settimeout(None)
            self.socks += [c, up]
            threading.Thread(target=self._pump, args=(up, c, False), daemon=True).start()
            threading.Thread(target=self._pump, args=(c, up, True), daemon=True).start()

    def _pump(self, src: socket.socket, dst: socket.socket, from_bridge: bool):
        while True:
            if from_bridge and self.stalled.is_set():
                return  # reads nothing more: the bridge's writes back up
            try:
                data = src.recv(4096)
            except OSError:
                return
            if not data:
                break
            try:
                dst.sendall(data)
            except OSError:
                return
        try:
            dst.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for s in self.socks:
            s.close()
