"""A minimal RTMP publisher of the kind hardware encoders carry: the plain
handshake (C1 with a zero version field, no digest), connect, createStream,
publish, then the tags of an FLV file in real time, on the default chunk size
of 128 bytes.

    python3 plain_publisher.py FILE.flv rtmp://127.0.0.1:PORT/live/key
prints the number of video frames sent.
"""

import os
import socket
import struct
import sys
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple
from urllib.parse import urlparse

CHUNK_SIZE = 128
HANDSHAKE_SIZE = 1536
IO_TIMEOUT_S = 10.0

# message types
SET_CHUNK_SIZE, ABORT, ACK, USER_CONTROL, WINDOW_ACK_SIZE, SET_PEER_BW = 1, 2, 3, 4, 5, 6
AUDIO, VIDEO, DATA_AMF0, COMMAND_AMF0 = 8, 9, 18, 20


class PublishError(RuntimeError):
    pass


# ---- AMF0 ------------------------------------------------------------------------

def amf_encode(value: Any) -> bytes:
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        raw = value.encode()
        return b"\x02" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, dict):
        out = b"\x03"
        for k, v in value.items():
            raw = k.encode()
            out += struct.pack(">H", len(raw)) + raw + amf_encode(v)
        return out + b"\x00\x00\x09"
    raise TypeError(f"no AMF0 form for {type(value)}")


def amf_decode_all(data: bytes) -> List[Any]:
    values, pos = [], 0
    while pos < len(data):
        value, pos = _amf_decode(data, pos)
        values.append(value)
    return values


def _amf_decode(d: bytes, p: int) -> Tuple[Any, int]:
    marker = d[p]
    p += 1
    if marker == 0x00:
        return struct.unpack_from(">d", d, p)[0], p + 8
    if marker == 0x01:
        return d[p] != 0, p + 1
    if marker == 0x02:
        n = struct.unpack_from(">H", d, p)[0]
        return d[p + 2:p + 2 + n].decode("utf-8", "replace"), p + 2 + n
    if marker in (0x03, 0x08):
        if marker == 0x08:
            p += 4  # ECMA array count
        obj: Dict[str, Any] = {}
        while True:
            n = struct.unpack_from(">H", d, p)[0]
            key = d[p + 2:p + 2 + n].decode("utf-8", "replace")
            p += 2 + n
            if d[p] == 0x09:
                return obj, p + 1
            obj[key], p = _amf_decode(d, p)
    if marker in (0x05, 0x06):
        return None, p
    raise PublishError(f"AMF0 marker 0x{marker:02x} not understood")


# ---- chunk stream ----------------------------------------------------------------

class ChunkStream:
    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.in_chunk_size = CHUNK_SIZE
        self.in_state: Dict[int, Dict[str, Any]] = {}

    def read_exact(self, n: int) -> bytes:
        buf = b""
        while len(buf) < n:
            part = self.sock.recv(n - len(buf))
            if not part:
                raise PublishError("the server closed the connection")
            buf += part
        return buf

    def send(self, csid: int, msg_type: int, stream_id: int, timestamp: int, payload: bytes) -> None:
        ts = min(timestamp, 0xFFFFFF)
        header = bytes([csid & 0x3F]) + ts.to_bytes(3, "big") + len(payload).to_bytes(3, "big") \
            + bytes([msg_type]) + struct.pack("<I", stream_id)
        extended = struct.pack(">I", timestamp) if ts == 0xFFFFFF else b""
        out = [header + extended]
        for off in range(0, len(payload), CHUNK_SIZE):
            if off:
                out.append(bytes([0xC0 | (csid & 0x3F)]) + extended)  # fmt 3 continuation
            out.append(payload[off:off + CHUNK_SIZE])
        self.sock.sendall(b"".join(out))

    def read_message(self) -> Tuple[int, int, bytes]:
        """(type, stream id, payload) of the next whole message from the server."""
        while True:
            b0 = self.read_exact(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self.read_exact(1)[0]
            elif csid == 1:
                lo, hi = self.read_exact(2)
                csid = 64 + lo + hi * 256
            st = self.in_state.setdefault(csid, {"ts": 0, "len": 0, "type": 0, "sid": 0, "buf": b""})
            if fmt <= 2:
                ts = int.from_bytes(self.read_exact(3), "big")
                if fmt <= 1:
                    st["len"] = int.from_bytes(self.read_exact(3), "big")
                    st["type"] = self.read_exact(1)[0]
                    if fmt == 0:
                        st["sid"] = struct.unpack("<I", self.read_exact(4))[0]
                if ts == 0xFFFFFF:
                    ts = struct.unpack(">I", self.read_exact(4))[0]
                st["ts"] = ts
            take = min(self.in_chunk_size, st["len"] - len(st["buf"]))
            st["buf"] += self.read_exact(take)
            if len(st["buf"]) < st["len"]:
                continue
            payload, st["buf"] = st["buf"], b""
            if st["type"] == SET_CHUNK_SIZE:
                self.in_chunk_size = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
                continue
            return st["type"], st["sid"], payload


# ---- FLV -------------------------------------------------------------------------

def flv_tags(path: str) -> Iterator[Tuple[int, int, bytes]]:
    """(tag type, timestamp ms, body) of each tag of an FLV file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:3] != b"FLV":
        raise PublishError(f"{path}: not an FLV file")
    pos = struct.unpack(">I", data[5:9])[0] + 4
    while pos + 11 <= len(data):
        tag_type = data[pos] & 0x1F
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        body = data[pos + 11:pos + 11 + size]
        if len(body) < size:
            break
        yield tag_type, ts, body
        pos += 11 + size + 4


# ---- the session -----------------------------------------------------------------

def handshake(cs: ChunkStream) -> None:
    c1 = struct.pack(">II", 0, 0) + os.urandom(HANDSHAKE_SIZE - 8)  # zero version: plain
    cs.sock.sendall(b"\x03" + c1)
    s0 = cs.read_exact(1)
    if s0 != b"\x03":
        raise PublishError(f"S0 is {s0!r}, not version 3")
    s1 = cs.read_exact(HANDSHAKE_SIZE)
    cs.read_exact(HANDSHAKE_SIZE)  # S2
    cs.sock.sendall(s1)  # C2 echoes S1


def command(cs: ChunkStream, name: str, txn: float, *args: Any, stream_id: int = 0) -> None:
    payload = amf_encode(name) + amf_encode(txn) + b"".join(amf_encode(a) for a in args)
    cs.send(3 if stream_id == 0 else 8, COMMAND_AMF0, stream_id, 0, payload)


def wait_command(cs: ChunkStream, want: Tuple[str, ...]) -> List[Any]:
    deadline = time.monotonic() + IO_TIMEOUT_S
    while time.monotonic() < deadline:
        msg_type, _sid, payload = cs.read_message()
        if msg_type != COMMAND_AMF0:
            continue
        values = amf_decode_all(payload)
        if values and values[0] in want:
            return values
        if values and values[0] == "_error":
            raise PublishError(f"server answered _error: {values}")
    raise PublishError(f"no {want} from the server in time")


def publish(path: str, url: str, realtime: bool = True) -> int:
    u = urlparse(url)
    app, _, key = u.path.lstrip("/").partition("/")
    tags = list(flv_tags(path))
    with socket.create_connection((u.hostname, u.port or 1935), timeout=IO_TIMEOUT_S) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        cs = ChunkStream(sock)
        handshake(cs)
        command(cs, "connect", 1, {"app": app, "type": "nonprivate", "flashVer": "FMLE/3.0 (compatible; plain)",
                                   "tcUrl": f"rtmp://{u.hostname}:{u.port or 1935}/{app}"})
        wait_command(cs, ("_result",))
        command(cs, "createStream", 2, None)
        result = wait_command(cs, ("_result",))
        stream_id = int(result[3]) if len(result) > 3 and isinstance(result[3], float) else 1
        command(cs, "publish", 3, None, key, "live", stream_id=stream_id)
        status = wait_command(cs, ("onStatus",))
        code = status[3].get("code") if len(status) > 3 and isinstance(status[3], dict) else None
        if code != "NetStream.Publish.Start":
            raise PublishError(f"publish answered {code!r}")
        start = time.monotonic()
        first_ts: Optional[int] = None
        video_frames = 0
        for tag_type, ts, body in tags:
            if first_ts is None:
                first_ts = ts
            if realtime:
                delay = start + (ts - first_ts) / 1000.0 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)  # pacing the stream like a live encoder
            if tag_type == VIDEO:
                cs.send(6, VIDEO, stream_id, ts, body)
                if len(body) > 1 and body[0] & 0x0F == 7 and body[1] == 1:  # AVC NALU, not a config
                    video_frames += 1
            elif tag_type == AUDIO:
                cs.send(4, AUDIO, stream_id, ts, body)
            elif tag_type == DATA_AMF0:
                cs.send(5, DATA_AMF0, stream_id, ts, amf_encode("@setDataFrame") + body)
        command(cs, "deleteStream", 4, float(stream_id))
        return video_frames


def main(argv: List[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        print(publish(argv[1], argv[2]))
    except (OSError, PublishError) as exc:
        print(f"plain_publisher: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
