"""Runs the built feedgate and real encoders for the end-to-end tests."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time
from typing import List, Optional

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("FEEDGATE_BUILD_DIR", os.path.join(ROOT, "build"))
FEEDGATE = os.path.join(BUILD, "src", "feedgate", "feedgate")
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")
# A build with ASan/UBSan or TSan (scripts/test-sanitizers sets it).
SANITIZED = bool(os.environ.get("FEEDGATE_SANITIZER"))
# SIGINT to exit: the 5 s termination wait plus the clean-up. Sanitizer builds
# run several times slower, so they get more room for the clean-up part.
EXIT_BOUND_S = 9.0 if SANITIZED else 6.0


def figure(name, **values):
    """Prints a measured outcome as one "FIGURE name: ..." line; with
    FEEDGATE_FIGURES=PATH also appends it to PATH as a JSON line."""
    print(f"FIGURE {name}: " + ", ".join(f"{k}={v}" for k, v in values.items()))
    path = os.environ.get("FEEDGATE_FIGURES")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"test": name, **values}) + "\n")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stream:
    """Collects the lines of one output stream as they arrive."""

    def __init__(self, pipe, log_path: str):
        self.lines: List[str] = []
        self.times: List[float] = []  # time.monotonic() at which each line arrived
        self._cond = threading.Condition()
        self._closed = False
        self._log = open(log_path, "w", encoding="utf-8")
        self._thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self._thread.start()

    def _read(self, pipe):
        for raw in pipe:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._log.write(line + "\n")
            self._log.flush()
            with self._cond:
                self.lines.append(line)
                self.times.append(time.monotonic())
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()
        self._log.close()

    def wait_for(self, pattern: str, timeout: float = 30.0, start: int = 0) -> int:
        """Index of the first line at or after `start` matching the regex."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if self._closed or left <= 0:
                    raise AssertionError(f"no line matching {pattern!r}; got:\n" + "\n".join(self.lines[-40:]))
                self._cond.wait(left)

    def count(self, pattern: str) -> int:
        rx = re.compile(pattern)
        with self._cond:
            return sum(1 for line in self.lines if rx.search(line))

    def join(self, timeout: float = 5.0):
        self._thread.join(timeout)

    def texts(self) -> List[str]:
        """The application-log texts without their time prefix."""
        out = []
        for line in self.lines:
            m = LOG_LINE.match(line)
            out.append(m.group(1) if m else line)
        return out


class Bridge:
    """One feedgate process with its two log streams."""

    def __init__(self, args: List[str], log_dir: str, index: int = 0, env: Optional[dict] = None,
                 stdin: Optional[bytes] = None):
        """`stdin`: bytes the process reads on its standard input (none: /dev/null)."""
        self.args = args
        self.proc = subprocess.Popen([FEEDGATE] + args,
                                     stdin=subprocess.DEVNULL if stdin is None else subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        if stdin is not None:
            self.proc.stdin.write(stdin)
            self.proc.stdin.close()
        self.err = Stream(self.proc.stderr, os.path.join(log_dir, f"feedgate{index}.stderr"))
        self.out = Stream(self.proc.stdout, os.path.join(log_dir, f"feedgate{index}.stdout"))

    def wait(self, timeout: float = 30.0) -> int:
        code = self.proc.wait(timeout=timeout)
        self.err.join()
        self.out.join()
        return code

    def signal(self, signo=signal.SIGINT):
        self.proc.send_signal(signo)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def start_bridge(factory, sim, rtmp_port: int, *extra: str, key: Optional[str] = None, **kw) -> Bridge:
    return factory("--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmp://127.0.0.1:{rtmp_port}",
                   *extra, key or sim.api_key, **kw)


def ffmpeg_publish(rtmp_port: int, seconds: float, size: str = "640x360", rate: int = 30,
                   extra_video: Optional[List[str]] = None, audio: bool = True,
                   stream: str = "key") -> subprocess.Popen:
    """A real encoder: ffmpeg's test pattern, x264, published in real time."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    cmd += ["-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
            "-g", str(rate), "-pix_fmt", "yuv420p"] + (extra_video or [])
    if audio:
        cmd += ["-c:a", "aac", "-b:a", "64k"]
    cmd += ["-f", "flv", f"rtmp://127.0.0.1:{rtmp_port}/live/{stream}"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_listening(bridge: Bridge, timeout: float = 40.0) -> None:
    bridge.err.wait_for(r"Webrtc connected\. Starting feedgate", timeout)
    bridge.err.wait_for(r"RTMP server listening: ", timeout)


# ---- process figures ----------------------------------------------------------

def proc_stats(pid: int) -> dict:
    """Open file descriptors, resident memory (kB), threads and CPU time (s) of a process."""
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    cpu = (int(fields[11]) + int(fields[12])) / ticks  # utime + stime
    return {"fds": fds, "rss_kb": int(status["VmRSS"].split()[0]), "threads": int(status["Threads"]),
            "cpu_s": cpu}


# ---- a minimal RTMP publisher -------------------------------------------------

def amf_str(v: str) -> bytes:
    b = v.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(v: float) -> bytes:
    return b"\x00" + struct.pack(">d", v)


def amf_obj(d: dict) -> bytes:
    out = b"\x03"
    for k, v in d.items():
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + (amf_str(v) if isinstance(v, str) else amf_num(v))
    return out + b"\x00\x00\x09"


def rtmp_message(csid: int, mtype: int, stream: int, body: bytes, ts: int = 0, chunk: int = 128) -> bytes:
    """One message as a format-0 chunk and format-3 continuations (csid < 64)."""
    out = bytes([csid]) + struct.pack(">I", min(ts, 0xFFFFFF))[1:] + struct.pack(">I", len(body))[1:] \
        + bytes([mtype]) + struct.pack("<I", stream)
    for i in range(0, max(len(body), 1), chunk):
        if i:
            out += bytes([0xC0 | csid])
        out += body[i:i + chunk]
    return out


class RawPublisher:
    """A plain-handshake RTMP publisher on a socket, step by step, so tests
    can stop anywhere or send anything once the publish is done."""

    def __init__(self, port: int, timeout: float = 10.0, sock: Optional[socket.socket] = None):
        self.port = port
        self.sock = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)

    def handshake(self) -> "RawPublisher":
        self.sock.sendall(b"\x03" + bytes(1536))
        got = b""
        while len(got) < 3073:
            chunk = self.sock.recv(65536)
            assert chunk, "closed during the handshake"
            got += chunk
        self.sock.sendall(bytes(1536))
        return self

    def publish(self) -> "RawPublisher":
        p = self.port
        self.sock.sendall(rtmp_message(3, 20, 0, amf_str("connect") + amf_num(1) + amf_obj(
            {"app": "live", "tcUrl": f"rtmp://127.0.0.1:{p}/live"})))
        self.sock.sendall(rtmp_message(3, 20, 0, amf_str("createStream") + amf_num(2) + b"\x05"))
        self.sock.sendall(rtmp_message(8, 20, 1, amf_str("publish") + amf_num(3) + b"\x05" + amf_str("key")
                                       + amf_str("live")))
        return self

    def wait_publishing(self) -> None:
        """Reads the bridge's answers up to the publish status, so that nothing
        unread is left behind (closing with unread bytes would reset the
        connection and make the bridge lose what it has not read yet)."""
        got = b""
        while b"NetStream.Publish.Start" not in got:
            chunk = self.sock.recv(65536)
            assert chunk, "closed before the publish status"
            got += chunk

    def finish(self) -> None:
        """Ends our side and waits until the bridge has closed its side."""
        self.sock.shutdown(socket.SHUT_WR)
        try:
            while self.sock.recv(65536):
                pass
        except OSError:
            pass
        self.sock.close()

    def video(self, body: bytes, ts: int) -> None:
        self.sock.sendall(rtmp_message(6, 9, 1, body, ts=ts))

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def close(self) -> None:
        self.sock.close()


def rtmp_publish_raw(port, video_bodies):
    """A minimal plain-handshake publisher that sends the given FLV video tag
    bodies (type 9 messages, 128-byte chunks) and then closes."""
    pub = RawPublisher(port).handshake().publish()
    for i, body in enumerate(video_bodies):
        pub.video(body, ts=33 * i)
    time.sleep(0.5)  # let the server read everything before the close (no sync needed for correctness)
    pub.close()


def flv_video_tags(path: str) -> List[tuple]:
    """(timestamp ms, tag body) of every video tag in an FLV file."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:3] == b"FLV"
    pos = struct.unpack(">I", data[5:9])[0] + 4
    tags = []
    while pos + 11 <= len(data):
        ttype = data[pos] & 0x1F
        size = int.from_bytes(data[pos + 1:pos + 4], "big")
        ts = int.from_bytes(data[pos + 4:pos + 7], "big") | (data[pos + 7] << 24)
        body = data[pos + 11:pos + 11 + size]
        if ttype == 9:
            tags.append((ts, body))
        pos += 11 + size + 4
    return tags


def encode_flv(path: str, seconds: float, size: str = "320x240", rate: int = 30) -> List[tuple]:
    """Encodes ffmpeg's test pattern with x264 into an FLV file; its video tags."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={size}:rate={rate}", "-t", str(seconds), "-c:v", "libx264",
                    "-preset", "veryfast", "-tune", "zerolatency", "-g", str(rate), "-pix_fmt", "yuv420p",
                    "-f", "flv", path], check=True, timeout=120)
    return flv_video_tags(path)


def encode_clip(path: str, seconds: float, size: str, bitrate: str, rate: int = 30) -> None:
    """Encodes ffmpeg's test pattern (x264 at a constant bitrate, AAC) into an
    FLV file ahead of time, so a long publish does not depend on how fast the
    machine encodes."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", str(rate),
                    "-pix_fmt", "yuv420p", "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate,
                    "-c:a", "aac", "-b:a", "64k", "-f", "flv", path], check=True, timeout=1800)


def ffmpeg_publish_file(rtmp_port: int, path: str, loops: int = 0) -> subprocess.Popen:
    """Publishes an FLV file in real time without re-encoding, `loops` extra times."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", str(loops),
           "-i", path, "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{rtmp_port}/live/key"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
