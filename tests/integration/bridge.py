"""Runs the built feedgate and real encoders for the end-to-end tests."""

import os
import re
import signal
import socket
import subprocess
import threading
import time
from typing import List, Optional

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("FEEDGATE_BUILD_DIR", os.path.join(ROOT, "build"))
FEEDGATE = os.path.join(BUILD, "src", "feedgate", "feedgate")
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stream:
    """Collects the lines of one output stream as they arrive."""

    def __init__(self, pipe, log_path: str):
        self.lines: List[str] = []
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

    def __init__(self, args: List[str], log_dir: str, index: int = 0, env: Optional[dict] = None):
        self.args = args
        self.proc = subprocess.Popen([FEEDGATE] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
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


def start_bridge(factory, sim, rtmp_port: int, *extra: str, key: Optional[str] = None) -> Bridge:
    return factory("--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmp://127.0.0.1:{rtmp_port}",
                   *extra, key or sim.api_key)


def ffmpeg_publish(rtmp_port: int, seconds: float, size: str = "640x360", rate: int = 30,
                   extra_video: Optional[List[str]] = None, audio: bool = True) -> subprocess.Popen:
    """A real encoder: ffmpeg's test pattern, x264, published in real time."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", f"testsrc2=size={size}:rate={rate}"]
    if audio:
        cmd += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
    cmd += ["-t", str(seconds), "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
            "-g", str(rate), "-pix_fmt", "yuv420p"] + (extra_video or [])
    if audio:
        cmd += ["-c:a", "aac", "-b:a", "64k"]
    cmd += ["-f", "flv", f"rtmp://127.0.0.1:{rtmp_port}/live/key"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def wait_listening(bridge: Bridge, timeout: float = 40.0) -> None:
    bridge.err.wait_for(r"Webrtc connected\. Starting feedgate", timeout)
    bridge.err.wait_for(r"RTMP server listening: ", timeout)
