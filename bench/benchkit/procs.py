"""Child processes of a benchmark run: started in their own session, ended
with the run (PR_SET_PDEATHSIG), their output in files, the lines of one
stream watched with the monotonic time each arrived."""

import ctypes
import os
import re
import signal
import subprocess
import threading
import time
from typing import List, Optional, Tuple


def _die_with_parent() -> None:
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class Proc:
    """One child. `watch` names the stream whose lines are kept ("stdout" or
    "stderr"); the other goes straight to its file."""

    def __init__(self, name: str, cmd: List[str], log_dir: str, watch: str = "stderr",
                 env: Optional[dict] = None):
        self.name = name
        self.cmd = cmd
        os.makedirs(log_dir, exist_ok=True)
        out_path = os.path.join(log_dir, f"{name}.stdout")
        err_path = os.path.join(log_dir, f"{name}.stderr")
        self.lines: List[Tuple[float, str]] = []
        self._cond = threading.Condition()
        self._eof = False
        watched = subprocess.PIPE
        self._other = open(err_path if watch == "stdout" else out_path, "wb")
        self.started_mono = time.monotonic()
        self.started_wall = time.time()
        self.p = subprocess.Popen(
            cmd, stdin=subprocess.DEVNULL,
            stdout=watched if watch == "stdout" else self._other,
            stderr=watched if watch == "stderr" else self._other,
            start_new_session=True, preexec_fn=_die_with_parent, env=env)
        self.pid = self.p.pid
        stream = self.p.stdout if watch == "stdout" else self.p.stderr
        self._log = open(out_path if watch == "stdout" else err_path, "w", encoding="utf-8")
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream) -> None:
        for raw in stream:
            now = time.monotonic()
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self._log.write(line + "\n")
            self._log.flush()
            with self._cond:
                self.lines.append((now, line))
                self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def wait_line(self, pattern: str, timeout: float) -> Optional[Tuple[float, str]]:
        """(arrival time, line) of the first line matching, None on timeout or exit."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        i = 0
        with self._cond:
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i][1]):
                        return self.lines[i]
                    i += 1
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def alive(self) -> bool:
        return self.p.poll() is None

    def wait(self, timeout: float) -> Optional[int]:
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout: float = 10.0) -> Optional[int]:
        """SIGTERM, then SIGKILL to its process group after `timeout`."""
        if self.p.poll() is None:
            try:
                os.kill(self.p.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait(timeout) is None:
                try:
                    os.killpg(self.p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.p.wait()
        self._reader.join(timeout=5)
        self._other.close()
        self._log.close()
        return self.p.returncode
