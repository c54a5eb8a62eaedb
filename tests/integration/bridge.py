"""Runs the built feedgate and real encoders for the end-to-end tests."""

import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import sys
from typing import List, Optional

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from rtmp_publisher import (VIDEO, Publisher, PublishError, amf_num, amf_obj, amf_str, flv_tags,  # noqa: E402,F401
                            rtmp_message)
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
                   stream: str = "key", scheme: str = "rtmp") -> subprocess.Popen:
    """A real encoder: ffmpeg's test pattern, x264, published in real time."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    cmd += ["-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
            "-g", str(rate), "-pix_fmt", "yuv420p"] + (extra_video or [])
    if audio:
        cmd += ["-c:a", "aac", "-b:a", "64k"]
    cmd += ["-f", "flv", f"{scheme}://127.0.0.1:{rtmp_port}/live/{stream}"]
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


# ---- the RTMP publisher (tests/support/rtmp_publisher.py) ------------------------

class RawPublisher(Publisher):
    """The publisher on 127.0.0.1:`port` with what the tests publish: app
    "live", stream key "key", connect / createStream / publish sent at once."""

    def __init__(self, port: int, timeout: float = 10.0, sock: Optional[socket.socket] = None):
        self.port = port
        super().__init__(sock or socket.create_connection(("127.0.0.1", port), timeout=timeout))

    def publish(self) -> "RawPublisher":
        super().publish("live", "key", tc_url=f"rtmp://127.0.0.1:{self.port}/live", wait=False)
        return self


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
    return [(ts, body) for tag_type, ts, body in flv_tags(path) if tag_type == VIDEO]


def encode_flv(path: str, seconds: float, size: str = "320x240", rate: int = 30) -> List[tuple]:
    """Encodes ffmpeg's test pattern with x264 into an FLV file; its video tags."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={size}:rate={rate}", "-t", str(seconds), "-c:v", "libx264",
                    "-preset", "veryfast", "-tune", "zerolatency", "-g", str(rate), "-pix_fmt", "yuv420p",
                    "-f", "flv", path], check=True, timeout=120)
    return flv_video_tags(path)


def encode_clip(path: str, seconds: float, size: str, bitrate: str, rate: int = 30,
                preset: str = "veryfast") -> None:
    """Encodes ffmpeg's test pattern (x264 at a constant bitrate, AAC) into an
    FLV file ahead of time, so a long publish does not depend on how fast the
    machine encodes."""
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}",
                    "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", preset, "-tune", "zerolatency", "-g", str(rate),
                    "-pix_fmt", "yuv420p", "-b:v", bitrate, "-maxrate", bitrate, "-bufsize", bitrate,
                    "-c:a", "aac", "-b:a", "64k", "-f", "flv", path], check=True, timeout=1800)


def ogg_packets(path):
    """The packets of an Ogg file, in order (page lacing undone)."""
    with open(path, "rb") as f:
        data = f.read()
    packets, partial, pos = [], b"", 0
    while pos + 27 <= len(data) and data[pos:pos + 4] == b"OggS":
        segments = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + segments]
        body = pos + 27 + segments
        for n in lacing:
            partial += data[body:body + n]
            body += n
            if n < 255:
                packets.append(partial)
                partial = b""
        pos = body
    return packets


def ffmpeg_publish_file(rtmp_port: int, path: str, loops: int = 0) -> subprocess.Popen:
    """Publishes an FLV file in real time without re-encoding, `loops` extra times."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", str(loops),
           "-i", path, "-c", "copy", "-f", "flv", f"rtmp://127.0.0.1:{rtmp_port}/live/key"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
