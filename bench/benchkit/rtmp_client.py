"""A minimal RTMP publisher: plain handshake, connect / createStream /
publish, then FLV tags as RTMP messages. Enough for the benchmark feeds."""

import os
import socket
import struct
import threading
import time
from typing import Dict, Optional, Tuple
from urllib.parse import urlparse

from . import amf0

MSG_SET_CHUNK_SIZE = 1
MSG_ABORT = 2
MSG_COMMAND_AMF0 = 20
CSID_CONTROL = 2
CSID_COMMAND = 3
CSID_VIDEO = 6
OUT_CHUNK_SIZE = 4096  # what OBS Studio sets


class RtmpError(RuntimeError):
    pass


class RtmpPublisher:
    def __init__(self, url: str, connect_timeout: float = 30.0):
        u = urlparse(url)
        if u.scheme != "rtmp" or not u.hostname:
            raise RtmpError(f"not an rtmp URL: {url}")
        parts = u.path.lstrip("/").split("/", 1)
        self.host, self.port = u.hostname, u.port or 1935
        self.app = parts[0]
        self.key = parts[1] if len(parts) > 1 else ""
        self.tc_url = f"rtmp://{self.host}:{self.port}/{self.app}"
        self.sock = _connect_retrying(self.host, self.port, connect_timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(15)  # handshake and commands; the stream itself blocks
        self.in_chunk_size = 128
        self.in_headers: Dict[int, list] = {}
        self.in_partial: Dict[int, bytearray] = {}
        self.stream_id = 0
        self._reader: Optional[threading.Thread] = None
        self.closed_by_server = False

    # ---- socket reading

    def _recv_exact(self, n: int) -> bytes:
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise RtmpError("connection closed by the server")
            buf += chunk
        return bytes(buf)

    def _read_message(self) -> Tuple[int, int, bytes]:
        """(type, stream id, payload) of the next complete message."""
        while True:
            b0 = self._recv_exact(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self._recv_exact(1)[0]
            elif csid == 1:
                lo, hi = self._recv_exact(2)
                csid = 64 + lo + hi * 256
            h = self.in_headers.setdefault(csid, [0, 0, 0, 0, False])  # ts, len, type, stream, ext
            if fmt == 0:
                raw = self._recv_exact(11)
                ts = int.from_bytes(raw[0:3], "big")
                h[1] = int.from_bytes(raw[3:6], "big")
                h[2] = raw[6]
                h[3] = struct.unpack("<I", raw[7:11])[0]
            elif fmt == 1:
                raw = self._recv_exact(7)
                ts = int.from_bytes(raw[0:3], "big")
                h[1] = int.from_bytes(raw[3:6], "big")
                h[2] = raw[6]
            elif fmt == 2:
                ts = int.from_bytes(self._recv_exact(3), "big")
            else:
                ts = 0xFFFFFF if h[4] else 0
            if fmt < 3:
                h[4] = ts == 0xFFFFFF
            if h[4]:
                self._recv_exact(4)
            part = self.in_partial.setdefault(csid, bytearray())
            n = min(self.in_chunk_size, h[1] - len(part))
            part += self._recv_exact(n)
            if len(part) >= h[1]:
                payload = bytes(part)
                self.in_partial[csid] = bytearray()
                if h[2] == MSG_SET_CHUNK_SIZE:
                    self.in_chunk_size = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                return h[2], h[3], payload

    def _wait_command(self, want_tx: Optional[int] = None, want_name: Optional[str] = None, timeout: float = 15.0):
        self.sock.settimeout(timeout)
        try:
            while True:
                kind, _, payload = self._read_message()
                if kind != MSG_COMMAND_AMF0:
                    continue
                values = amf0.decode_all(payload)
                name = values[0] if values else ""
                if name == "_error":
                    raise RtmpError(f"server answered _error: {values}")
                if want_name is not None and name == want_name:
                    return values
                if want_tx is not None and name == "_result" and len(values) > 1 and int(values[1]) == want_tx:
                    return values
        except socket.timeout:
            raise RtmpError("no answer from the RTMP server in time") from None
        finally:
            self.sock.settimeout(15)

    # ---- writing

    def write_message(self, csid: int, kind: int, stream_id: int, timestamp: int, payload: bytes) -> None:
        ext = timestamp >= 0xFFFFFF
        ts_field = 0xFFFFFF if ext else timestamp
        ext_bytes = struct.pack(">I", timestamp & 0xFFFFFFFF) if ext else b""
        out = [bytes([csid]) + ts_field.to_bytes(3, "big") + len(payload).to_bytes(3, "big")
               + bytes([kind]) + struct.pack("<I", stream_id) + ext_bytes]
        cont = bytes([0xC0 | csid]) + ext_bytes
        for i in range(0, max(len(payload), 1), OUT_CHUNK_SIZE):
            if i:
                out.append(cont)
            out.append(payload[i:i + OUT_CHUNK_SIZE])
        self.sock.sendall(b"".join(out))

    def command(self, name: str, tx: int, *args, stream_id: int = 0) -> None:
        payload = amf0.encode_all(name, tx, *args)
        self.write_message(CSID_COMMAND if stream_id == 0 else 8, MSG_COMMAND_AMF0, stream_id, 0, payload)

    # ---- the session

    def handshake(self) -> None:
        c1 = struct.pack(">II", int(time.time()) & 0xFFFFFFFF, 0) + os.urandom(1528)
        self.sock.sendall(b"\x03" + c1)
        s0 = self._recv_exact(1)
        if s0 != b"\x03":
            raise RtmpError(f"server version {s0!r}")
        s1 = self._recv_exact(1536)
        self.sock.sendall(s1)  # C2 echoes S1
        self._recv_exact(1536)  # S2

    def publish(self) -> None:
        self.handshake()
        self.write_message(CSID_CONTROL, MSG_SET_CHUNK_SIZE, 0, 0, struct.pack(">I", OUT_CHUNK_SIZE))
        self.command("connect", 1, {
            "app": self.app, "type": "nonprivate", "flashVer": "FMLE/3.0 (compatible; feedgate-bench)",
            "tcUrl": self.tc_url,
        })
        self._wait_command(want_tx=1)
        self.command("releaseStream", 2, None, self.key)
        self.command("FCPublish", 3, None, self.key)
        self.command("createStream", 4, None)
        result = self._wait_command(want_tx=4)
        self.stream_id = int(result[3]) if len(result) > 3 and isinstance(result[3], float) else 1
        self.command("publish", 5, None, self.key, "live", stream_id=self.stream_id)
        while True:
            values = self._wait_command(want_name="onStatus")
            info = values[3] if len(values) > 3 and isinstance(values[3], dict) else {}
            code = info.get("code", "")
            if code == "NetStream.Publish.Start":
                break
            if "Failed" in code or "BadName" in code or info.get("level") == "error":
                raise RtmpError(f"publish refused: {info}")
        self.sock.settimeout(None)
        self._reader = threading.Thread(target=self._drain, name="rtmp-reader", daemon=True)
        self._reader.start()

    def _drain(self) -> None:
        """Reads and drops what the server sends during the stream."""
        try:
            while True:
                self._read_message()
        except (RtmpError, OSError):
            self.closed_by_server = True

    def send_video(self, timestamp: int, body: bytes) -> None:
        self.write_message(CSID_VIDEO, 9, self.stream_id, timestamp, body)

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def _connect_retrying(host: str, port: int, timeout: float) -> socket.socket:
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except (ConnectionRefusedError, socket.timeout, OSError):
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)
