"""The RTMP publisher of the tests and benchmarks, of the kind hardware
encoders carry: the plain handshake (C1 with a zero version field, no
digest), connect / createStream / publish, then FLV tags as RTMP messages.

    Publisher.connect(host, port).handshake().publish(...)   step by step, or
    publish_flv(FILE.flv, rtmp://HOST:PORT/APP/KEY)         a whole file in real time

HEVC and AV1 go as enhanced-RTMP video tags (FourCC hvc1 / av01), made from
the video track of an MP4 file (ffmpeg -c:v libx265 / libaom-av1 ... out.mp4):
the sequence start with its hvcC / av1C record, coded frames (with a
composition time, or none: coded frames X), the sequence end. publish_flv
takes such an .mp4 too; write_flv(PATH, mp4_video_tags(MP4)) keeps them as FLV.

As a script it publishes a file and prints the number of video frames sent:

    python3 rtmp_publisher.py FILE.flv|FILE.mp4 rtmp://127.0.0.1:PORT/live/key

Standard library only, so Debian's python3 runs it anywhere in the tree.
"""

import os
import socket
import struct
import sys
import threading
import time
from typing import Any, Dict, Iterator, List, Optional, Tuple
from urllib.parse import urlparse

HANDSHAKE_SIZE = 1536
DEFAULT_CHUNK_SIZE = 128
IO_TIMEOUT_S = 10.0

# message types
SET_CHUNK_SIZE, ABORT, ACK, USER_CONTROL, WINDOW_ACK_SIZE, SET_PEER_BW = 1, 2, 3, 4, 5, 6
AUDIO, VIDEO, DATA_AMF0, COMMAND_AMF0 = 8, 9, 18, 20
# chunk stream ids, as encoders use them
CSID_CONTROL, CSID_COMMAND, CSID_AUDIO, CSID_DATA, CSID_VIDEO, CSID_STREAM_COMMAND = 2, 3, 4, 5, 6, 8


class PublishError(RuntimeError):
    pass


# ---- AMF0 ------------------------------------------------------------------------

class Undefined:
    pass


def amf_encode(value: Any) -> bytes:
    if value is None:
        return b"\x05"
    if isinstance(value, bool):
        return b"\x01" + (b"\x01" if value else b"\x00")
    if isinstance(value, (int, float)):
        return b"\x00" + struct.pack(">d", float(value))
    if isinstance(value, str):
        raw = value.encode("utf-8")
        return b"\x02" + struct.pack(">H", len(raw)) + raw
    if isinstance(value, dict):
        out = b"\x03"
        for k, v in value.items():
            raw = k.encode("utf-8")
            out += struct.pack(">H", len(raw)) + raw + amf_encode(v)
        return out + b"\x00\x00\x09"
    raise TypeError(f"cannot encode {type(value)!r} as AMF0")


def amf_encode_all(*values: Any) -> bytes:
    return b"".join(amf_encode(v) for v in values)


def amf_str(v: str) -> bytes:
    return amf_encode(str(v))


def amf_num(v: float) -> bytes:
    return amf_encode(float(v))


def amf_obj(d: dict) -> bytes:
    return amf_encode(dict(d))


def _read_key(data: bytes, pos: int) -> Tuple[str, int]:
    (n,) = struct.unpack_from(">H", data, pos)
    return data[pos + 2:pos + 2 + n].decode("utf-8", "replace"), pos + 2 + n


def _amf_decode(data: bytes, pos: int) -> Tuple[Any, int]:
    marker = data[pos]
    pos += 1
    if marker == 0x00:
        return struct.unpack_from(">d", data, pos)[0], pos + 8
    if marker == 0x01:
        return data[pos] != 0, pos + 1
    if marker == 0x02:
        return _read_key(data, pos)
    if marker in (0x03, 0x08):
        if marker == 0x08:
            pos += 4  # ECMA array count
        obj: Dict[str, Any] = {}
        while True:
            key, pos = _read_key(data, pos)
            if data[pos] == 0x09:
                return obj, pos + 1
            obj[key], pos = _amf_decode(data, pos)
    if marker == 0x05:
        return None, pos
    if marker == 0x06:
        return Undefined(), pos
    if marker == 0x0A:
        (n,) = struct.unpack_from(">I", data, pos)
        pos += 4
        items = []
        for _ in range(n):
            v, pos = _amf_decode(data, pos)
            items.append(v)
        return items, pos
    if marker == 0x0C:
        (n,) = struct.unpack_from(">I", data, pos)
        return data[pos + 4:pos + 4 + n].decode("utf-8", "replace"), pos + 4 + n
    raise PublishError(f"AMF0 marker {marker:#04x} not understood")


def amf_decode_all(data: bytes) -> List[Any]:
    values, pos = [], 0
    while pos < len(data):
        value, pos = _amf_decode(data, pos)
        values.append(value)
    return values


# ---- chunk stream ----------------------------------------------------------------

def rtmp_message(csid: int, mtype: int, stream: int, body: bytes, ts: int = 0,
                 chunk: int = DEFAULT_CHUNK_SIZE) -> bytes:
    """One message as a format-0 chunk and format-3 continuations (csid < 64),
    with the extended timestamp from 0xFFFFFF on."""
    extended = ts >= 0xFFFFFF
    ext_bytes = struct.pack(">I", ts & 0xFFFFFFFF) if extended else b""
    out = [bytes([csid & 0x3F]) + (0xFFFFFF if extended else ts).to_bytes(3, "big")
           + len(body).to_bytes(3, "big") + bytes([mtype]) + struct.pack("<I", stream) + ext_bytes]
    cont = bytes([0xC0 | (csid & 0x3F)]) + ext_bytes
    for off in range(0, max(len(body), 1), chunk):
        if off:
            out.append(cont)
        out.append(body[off:off + chunk])
    return b"".join(out)


class ChunkReader:
    """The server's messages, whole, from the socket."""

    def __init__(self, sock: socket.socket):
        self.sock = sock
        self.chunk_size = DEFAULT_CHUNK_SIZE
        self.state: Dict[int, Dict[str, Any]] = {}

    def read_exact(self, n: int) -> bytes:
        buf = bytearray()
        while len(buf) < n:
            part = self.sock.recv(n - len(buf))
            if not part:
                raise PublishError("the server closed the connection")
            buf += part
        return bytes(buf)

    def read_message(self) -> Tuple[int, int, bytes]:
        """(type, stream id, payload) of the next whole message."""
        while True:
            b0 = self.read_exact(1)[0]
            fmt, csid = b0 >> 6, b0 & 0x3F
            if csid == 0:
                csid = 64 + self.read_exact(1)[0]
            elif csid == 1:
                lo, hi = self.read_exact(2)
                csid = 64 + lo + hi * 256
            st = self.state.setdefault(csid, {"len": 0, "type": 0, "sid": 0, "ext": False, "buf": bytearray()})
            if fmt <= 2:
                ts = int.from_bytes(self.read_exact(3), "big")
                if fmt <= 1:
                    st["len"] = int.from_bytes(self.read_exact(3), "big")
                    st["type"] = self.read_exact(1)[0]
                    if fmt == 0:
                        st["sid"] = struct.unpack("<I", self.read_exact(4))[0]
                st["ext"] = ts == 0xFFFFFF
            if st["ext"]:
                self.read_exact(4)
            take = min(self.chunk_size, st["len"] - len(st["buf"]))
            st["buf"] += self.read_exact(take)
            if len(st["buf"]) < st["len"]:
                continue
            payload, st["buf"] = bytes(st["buf"]), bytearray()
            if st["type"] == SET_CHUNK_SIZE:
                self.chunk_size = struct.unpack(">I", payload[:4])[0] & 0x7FFFFFFF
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


FLV_HEADER = b"FLV\x01\x01" + struct.pack(">I", 9) + b"\x00\x00\x00\x00"  # video only, then PreviousTagSize0


def write_flv(path: str, tags: List[Tuple[int, int, bytes]]) -> None:
    """(tag type, timestamp ms, body) tags as an FLV file."""
    with open(path, "wb") as f:
        f.write(FLV_HEADER)
        for tag_type, ts, body in tags:
            f.write(bytes([tag_type]) + len(body).to_bytes(3, "big") + (ts & 0xFFFFFF).to_bytes(3, "big")
                    + bytes([(ts >> 24) & 0xFF]) + b"\x00\x00\x00" + body + struct.pack(">I", 11 + len(body)))


# ---- MP4 video track into enhanced-RTMP tags --------------------------------------

MP4_CONTAINERS = {b"moov", b"trak", b"mdia", b"minf", b"stbl"}
# sample entries: FourCC of enhanced RTMP, the record box inside
MP4_VIDEO_ENTRIES = {b"hvc1": (b"hvc1", b"hvcC"), b"hev1": (b"hvc1", b"hvcC"), b"av01": (b"av01", b"av1C")}
VISUAL_SAMPLE_ENTRY_SIZE = 78  # fields before an entry's own boxes
# enhanced RTMP video: the ex-header bit, frame types, packet types
EX_HEADER, FRAME_KEY, FRAME_INTER = 0x80, 1, 2
SEQUENCE_START, CODED_FRAMES, SEQUENCE_END, CODED_FRAMES_X = 0, 1, 2, 3


def _mp4_boxes(data: bytes, pos: int, end: int) -> Iterator[Tuple[bytes, int, int]]:
    """(type, body start, end) of each box in data[pos:end]."""
    while pos + 8 <= end:
        size, kind = struct.unpack_from(">I4s", data, pos)
        head = 8
        if size == 1:
            size, head = struct.unpack_from(">Q", data, pos + 8)[0], 16
        elif size == 0:
            size = end - pos
        if size < head or pos + size > end:
            raise PublishError(f"MP4 box {kind!r} at {pos} runs past its parent")
        yield kind, pos + head, pos + size
        pos += size


def _mp4_table(data: bytes, start: int, fmt: str) -> List[Tuple[int, ...]]:
    """A full box's entry count and entries of struct format `fmt`."""
    (count,) = struct.unpack_from(">I", data, start + 4)
    step = struct.calcsize(fmt)
    return [struct.unpack_from(fmt, data, start + 8 + i * step) for i in range(count)]


def mp4_video_track(path: str) -> Tuple[bytes, bytes, List[Tuple[int, int, bool, bytes]]]:
    """(enhanced-RTMP FourCC, decoder configuration record, samples) of the
    first HEVC or AV1 track of an MP4 file; each sample is (decoding time
    ms, composition offset ms, key frame, data)."""
    with open(path, "rb") as f:
        data = f.read()
    boxes: Dict[bytes, Tuple[int, int]] = {}  # of the first track with such an entry
    entry: List[bytes] = []  # its sample entry's type

    def walk(pos: int, end: int, trak: Dict[bytes, Tuple[int, int]], found: List[bytes]) -> None:
        for kind, start, stop in _mp4_boxes(data, pos, end):
            if kind == b"trak":
                inner: Dict[bytes, Tuple[int, int]] = {}
                inner_found: List[bytes] = []
                walk(start, stop, inner, inner_found)
                if inner_found and not entry:
                    boxes.update(inner)
                    entry.extend(inner_found)
            elif kind in MP4_CONTAINERS:
                walk(start, stop, trak, found)
            elif kind == b"stsd":
                for sample_entry, estart, estop in _mp4_boxes(data, start + 8, stop):
                    if sample_entry not in MP4_VIDEO_ENTRIES or found:
                        continue
                    for sub, sstart, sstop in _mp4_boxes(data, estart + VISUAL_SAMPLE_ENTRY_SIZE, estop):
                        if sub == MP4_VIDEO_ENTRIES[sample_entry][1]:
                            trak[b"record"] = (sstart, sstop)
                            found.append(sample_entry)
            else:
                trak[kind] = (start, stop)

    walk(0, len(data), {}, [])
    if not entry:
        raise PublishError(f"{path}: no HEVC or AV1 video track")
    fourcc = MP4_VIDEO_ENTRIES[entry[0]][0]
    record = data[boxes[b"record"][0]:boxes[b"record"][1]]
    mdhd = boxes[b"mdhd"][0]
    timescale = struct.unpack_from(">I", data, mdhd + (20 if data[mdhd] == 1 else 12))[0]
    sizes_at = boxes[b"stsz"][0]
    fixed, count = struct.unpack_from(">II", data, sizes_at + 4)
    sizes = [fixed] * count if fixed else list(struct.unpack_from(f">{count}I", data, sizes_at + 12))
    chunks = [c[0] for c in _mp4_table(data, boxes[b"stco"][0], ">I")] if b"stco" in boxes else \
        [c[0] for c in _mp4_table(data, boxes[b"co64"][0], ">Q")]
    per_chunk = _mp4_table(data, boxes[b"stsc"][0], ">III")
    offsets: List[int] = []
    for i, (first, samples, _desc) in enumerate(per_chunk):
        last = per_chunk[i + 1][0] - 1 if i + 1 < len(per_chunk) else len(chunks)
        for chunk in range(first, last + 1):
            pos = chunks[chunk - 1]
            for _ in range(samples):
                if len(offsets) == count:
                    break
                offsets.append(pos)
                pos += sizes[len(offsets) - 1]
    dts: List[int] = []
    t = 0
    for n, delta in _mp4_table(data, boxes[b"stts"][0], ">II"):
        for _ in range(n):
            dts.append(t)
            t += delta
    cts = [0] * count
    if b"ctts" in boxes:
        signed = data[boxes[b"ctts"][0]] == 1
        i = 0
        for n, off in _mp4_table(data, boxes[b"ctts"][0], ">Ii" if signed else ">II"):
            for _ in range(n):
                cts[i] = off
                i += 1
    keys = {k[0] - 1 for k in _mp4_table(data, boxes[b"stss"][0], ">I")} if b"stss" in boxes else set(range(count))
    # Composition offsets shifted so that none is negative (as FLV has them).
    shift = max([0] + [-c for c in cts])
    samples = []
    for i in range(count):
        d_ms = dts[i] * 1000 // timescale
        c_ms = (dts[i] + cts[i] + shift) * 1000 // timescale - d_ms
        samples.append((d_ms, c_ms, i in keys, data[offsets[i]:offsets[i] + sizes[i]]))
    return fourcc, record, samples


def enhanced_video_tag(fourcc: bytes, packet_type: int, key: bool, payload: bytes = b"",
                       composition_ms: int = 0) -> bytes:
    """One enhanced-RTMP video tag body."""
    frame = FRAME_KEY if key else FRAME_INTER
    if packet_type == CODED_FRAMES and fourcc == b"hvc1" and composition_ms == 0:
        packet_type = CODED_FRAMES_X  # the short form, as OBS sends it
    head = bytes([EX_HEADER | frame << 4 | packet_type]) + fourcc
    if packet_type == CODED_FRAMES and fourcc == b"hvc1":
        head += (composition_ms & 0xFFFFFF).to_bytes(3, "big")
    return head + payload


def mp4_video_tags(path: str) -> List[Tuple[int, int, bytes]]:
    """The video track of an MP4 file as enhanced-RTMP video tags (type,
    timestamp ms, body), from the sequence start to the sequence end."""
    fourcc, record, samples = mp4_video_track(path)
    tags = [(VIDEO, 0, enhanced_video_tag(fourcc, SEQUENCE_START, True, record))]
    for d_ms, c_ms, key, payload in samples:
        tags.append((VIDEO, d_ms, enhanced_video_tag(fourcc, CODED_FRAMES, key, payload, c_ms)))
    tags.append((VIDEO, samples[-1][0] if samples else 0, enhanced_video_tag(fourcc, SEQUENCE_END, False)))
    return tags


def is_video_frame(body: bytes) -> bool:
    """A tag body that carries a picture: an AVC NALU, or enhanced coded frames."""
    if len(body) > 1 and body[0] & EX_HEADER:
        return body[0] & 0x0F in (CODED_FRAMES, CODED_FRAMES_X)
    return len(body) > 1 and body[0] & 0x0F == 7 and body[1] == 1


# ---- the publisher ---------------------------------------------------------------

def connect_retrying(host: str, port: int, timeout: float) -> socket.socket:
    """A TCP connection, retried while the server is not listening yet."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except OSError:
            if time.monotonic() >= deadline:
                raise
            time.sleep(0.05)


class Publisher:
    """One publishing connection, step by step, so a test can stop anywhere
    or send anything once the publish is done. `chunk_size` above 128 is
    announced with Set Chunk Size before connect (OBS Studio sets 4096)."""

    def __init__(self, sock: socket.socket, chunk_size: int = DEFAULT_CHUNK_SIZE):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.chunk_size = chunk_size
        self.reader = ChunkReader(sock)
        self.stream_id = 1
        self.closed_by_server = False
        self._drain: Optional[threading.Thread] = None

    @classmethod
    def connect(cls, host: str, port: int, timeout: float = IO_TIMEOUT_S, retry_for: float = 0.0,
                chunk_size: int = DEFAULT_CHUNK_SIZE) -> "Publisher":
        sock = connect_retrying(host, port, retry_for) if retry_for > 0 else \
            socket.create_connection((host, port), timeout=timeout)
        sock.settimeout(timeout)
        return cls(sock, chunk_size)

    # ---- writing

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def message(self, csid: int, mtype: int, stream_id: int, ts: int, body: bytes) -> None:
        self.sock.sendall(rtmp_message(csid, mtype, stream_id, body, ts, self.chunk_size))

    def command(self, name: str, tx: float, *args: Any, stream_id: int = 0) -> None:
        csid = CSID_COMMAND if stream_id == 0 else CSID_STREAM_COMMAND
        self.message(csid, COMMAND_AMF0, stream_id, 0, amf_encode_all(name, tx, *args))

    def video(self, body: bytes, ts: int) -> None:
        self.message(CSID_VIDEO, VIDEO, self.stream_id, ts, body)

    def audio(self, body: bytes, ts: int) -> None:
        self.message(CSID_AUDIO, AUDIO, self.stream_id, ts, body)

    def data(self, body: bytes, ts: int) -> None:
        self.message(CSID_DATA, DATA_AMF0, self.stream_id, ts, body)

    # ---- the session

    def handshake(self) -> "Publisher":
        # Time, then a zero version field: the plain handshake.
        c1 = struct.pack(">II", int(time.time()) & 0xFFFFFFFF, 0) + os.urandom(HANDSHAKE_SIZE - 8)
        self.sock.sendall(b"\x03" + c1)
        s0 = self.reader.read_exact(1)
        if s0 != b"\x03":
            raise PublishError(f"S0 is {s0!r}, not version 3")
        s1 = self.reader.read_exact(HANDSHAKE_SIZE)
        self.reader.read_exact(HANDSHAKE_SIZE)  # S2
        self.sock.sendall(s1)  # C2 echoes S1
        return self

    def publish(self, app: str = "live", key: str = "key", tc_url: Optional[str] = None,
                flash_ver: Optional[str] = None, wait: bool = True, release_stream: bool = False) -> "Publisher":
        """connect, createStream and publish. With `wait` each answer is
        awaited, up to the publish status (PublishError when refused);
        without, the three go out at once on stream id 1 and
        wait_publishing() reads the answers."""
        if tc_url is None:
            host, port = self.sock.getpeername()[:2]
            tc_url = f"rtmp://{host}:{port}/{app}"
        if self.chunk_size != DEFAULT_CHUNK_SIZE:
            self.sock.sendall(rtmp_message(CSID_CONTROL, SET_CHUNK_SIZE, 0, struct.pack(">I", self.chunk_size)))
        connect = {"app": app, "type": "nonprivate", "tcUrl": tc_url}
        if flash_ver is not None:
            connect["flashVer"] = flash_ver
        self.command("connect", 1, connect)
        if wait:
            self.wait_command(tx=1)
        tx = 2
        if release_stream:
            self.command("releaseStream", 2, None, key)
            self.command("FCPublish", 3, None, key)
            tx = 4
        self.command("createStream", tx, None)
        if wait:
            result = self.wait_command(tx=tx)
            self.stream_id = int(result[3]) if len(result) > 3 and isinstance(result[3], float) else 1
        self.command("publish", tx + 1, None, key, "live", stream_id=self.stream_id)
        if wait:
            self.wait_publishing()
        return self

    def wait_command(self, tx: Optional[int] = None, name: Optional[str] = None,
                     timeout: Optional[float] = None) -> List[Any]:
        """The next AMF0 command named `name`, or the "_result" of transaction
        `tx`, within `timeout` (default: the socket's, else 10 s)."""
        saved = self.sock.gettimeout()
        timeout = timeout or saved or IO_TIMEOUT_S
        deadline = time.monotonic() + timeout
        self.sock.settimeout(timeout)
        try:
            while time.monotonic() < deadline:
                mtype, _sid, payload = self.reader.read_message()
                if mtype != COMMAND_AMF0:
                    continue
                values = amf_decode_all(payload)
                got = values[0] if values else ""
                if got == "_error":
                    raise PublishError(f"server answered _error: {values}")
                if name is not None and got == name:
                    return values
                if tx is not None and got == "_result" and len(values) > 1 and int(values[1]) == tx:
                    return values
        except socket.timeout:
            pass
        finally:
            self.sock.settimeout(saved)
        raise PublishError(f"no {name or '_result'} from the server in time")

    def wait_publishing(self) -> None:
        """Reads the server's answers up to the publish status, so that nothing
        unread is left behind (closing with unread bytes would reset the
        connection and make the server lose what it has not read yet)."""
        while True:
            values = self.wait_command(name="onStatus")
            info = values[3] if len(values) > 3 and isinstance(values[3], dict) else {}
            code = info.get("code", "")
            if code == "NetStream.Publish.Start":
                return
            if info.get("level") == "error" or "Failed" in code or "BadName" in code:
                raise PublishError(f"publish refused: {info}")

    def drain_in_background(self) -> None:
        """Reads and drops what the server sends during the stream, so its
        acknowledgements and pings never fill the socket."""
        self.sock.settimeout(None)

        def drain() -> None:
            try:
                while True:
                    self.reader.read_message()
            except (PublishError, OSError):
                self.closed_by_server = True

        self._drain = threading.Thread(target=drain, name="rtmp-reader", daemon=True)
        self._drain.start()

    def finish(self) -> None:
        """Ends our side and waits until the server has closed its side."""
        self.sock.shutdown(socket.SHUT_WR)
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def split_url(url: str) -> Tuple[str, int, str, str]:
    """(host, port, app, stream key) of rtmp://HOST[:PORT]/APP[/KEY]."""
    u = urlparse(url)
    if u.scheme != "rtmp" or not u.hostname:
        raise PublishError(f"not an rtmp URL: {url}")
    app, _, key = u.path.lstrip("/").partition("/")
    return u.hostname, u.port or 1935, app, key


def publish_flv(path: str, url: str, realtime: bool = True) -> int:
    """Publishes the tags of an FLV file (or of an MP4's HEVC or AV1 track,
    mp4_video_tags) on the default chunk size, paced by their timestamps
    like a live encoder, then deleteStream. Returns the number of video
    frames sent."""
    host, port, app, key = split_url(url)
    tags = mp4_video_tags(path) if path.endswith(".mp4") else list(flv_tags(path))
    pub = Publisher.connect(host, port)
    try:
        pub.handshake().publish(app, key, tc_url=f"rtmp://{host}:{port}/{app}",
                                flash_ver="FMLE/3.0 (compatible; plain)")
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
                pub.video(body, ts)
                if is_video_frame(body):
                    video_frames += 1
            elif tag_type == AUDIO:
                pub.audio(body, ts)
            elif tag_type == DATA_AMF0:
                pub.data(amf_encode("@setDataFrame") + body, ts)
        pub.command("deleteStream", 4, float(pub.stream_id))
        return video_frames
    finally:
        pub.sock.close()


def main(argv: List[str]) -> int:
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        print(publish_flv(argv[1], argv[2]))
    except (OSError, PublishError) as exc:
        print(f"rtmp_publisher: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
