"""Starts, drives and stops a zelvo-sim process from tests and scripts.

    from simclient import Simulator
    with Simulator(["--ready-after", "3"]) as sim:
        sim.url                      # http://127.0.0.1:PORT (the bridge's --api-endpoint)
        sim.api_key                  # the key POST /rooms expects
        sim.status()                 # GET /status as a dict
        sim.set_scenario(reject_code=403)
        sim.wait_for(lambda s: s["calls"] and s["calls"][-1]["video"]["frames_decoded"] > 0)

Only the standard library is used, so any python3 can import it. The simulator
gets SIGTERM when the thread that started it ends, so start it from the test's
main thread (or one that outlives it).
"""

import ctypes
import json
import os
import selectors
import signal
import subprocess
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from typing import Any, Callable, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.realpath(__file__))
SIM = os.path.join(HERE, "zelvo-sim")
PYTHON = "/usr/bin/python3"
READY_PREFIX = "zelvo-sim listening "
DEFAULT_API_KEY = "sim-api-key"

# Talk to the simulator directly, whatever proxy the environment names.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class SimulatorError(RuntimeError):
    pass


def _die_with_parent() -> None:
    """In the child before exec: SIGTERM when the process that started it ends,
    so a crashed test run leaves no simulator behind."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except (OSError, AttributeError):
        pass


class SimApi:
    """HTTP access to a running simulator at `url` (http://127.0.0.1:PORT)."""

    def __init__(self, url: str, api_key: str = DEFAULT_API_KEY):
        self.url = url.rstrip("/")
        self.api_key = api_key

    # ---- HTTP

    def request(self, method: str, path: str, body: Optional[bytes] = None,
                headers: Optional[Dict[str, str]] = None, timeout: float = 10.0) -> Tuple[int, Any]:
        """One HTTP request; returns (status, decoded JSON or text)."""
        req = urllib.request.Request(self.url + path, data=body, method=method, headers=headers or {})
        try:
            with _opener.open(req, timeout=timeout) as resp:
                status, raw, ctype = resp.status, resp.read(), resp.headers.get("Content-Type", "")
        except urllib.error.HTTPError as err:
            status, raw, ctype = err.code, err.read(), err.headers.get("Content-Type", "")
        if "json" in ctype:
            return status, json.loads(raw.decode("utf-8"))
        if ctype.startswith("text/"):
            return status, raw.decode("utf-8", "replace")
        return status, raw

    def post_form(self, path: str, form: Dict[str, str], authorization: Optional[str] = None) -> Tuple[int, Any]:
        body = urllib.parse.urlencode(form).encode()
        headers = {"Content-Type": "application/x-www-form-urlencoded", "Accept": "application/json"}
        if authorization is not None:
            headers["Authorization"] = authorization
        return self.request("POST", path, body, headers)

    def join(self, form: Optional[Dict[str, str]] = None, api_key: Optional[str] = None) -> Tuple[int, Any]:
        """POST /rooms as the bridge does (api_key None: the simulator's own key)."""
        return self.post_form("/rooms", form or {"user[name]": "rtmp-test"},
                              self.api_key if api_key is None else api_key)

    def _control(self, name: str, body: Optional[Dict[str, Any]] = None) -> Any:
        status, data = self.request("POST", "/control/" + name, json.dumps(body or {}).encode(),
                                    {"Content-Type": "application/json"})
        if status >= 400 and status != 409:
            raise SimulatorError(f"control {name}: {status} {data}")
        return data

    # ---- status and control

    def status(self, room: Optional[str] = None) -> Dict[str, Any]:
        status, data = self.request("GET", "/status" + (f"/{room}" if room else ""))
        if status != 200:
            raise SimulatorError(f"status: {status} {data}")
        return data

    def set_scenario(self, **switches: Any) -> Dict[str, Any]:
        return self._control("scenario", switches)

    def reoffer(self, call_id: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        """options: the media peer's (chromium: stop="audio", ice_restart=True; aiortc: own_numbers=True)."""
        body: Dict[str, Any] = dict(options)
        if call_id:
            body["call_id"] = call_id
        return self._control("reoffer", body)

    def terminate(self, call_id: Optional[str] = None, term_code: int = 0) -> Dict[str, Any]:
        body: Dict[str, Any] = {"term_code": term_code}
        if call_id:
            body["call_id"] = call_id
        return self._control("terminate", body)

    def request_key_frame(self, call_id: Optional[str] = None) -> Dict[str, Any]:
        """The call's aiortc peer sends a PLI now: {"sent": True, "sent_at": wall-clock time} or sent False."""
        return self._control("request-key-frame", {"call_id": call_id} if call_id else {})

    def janus_subscribe(self, call_id: Optional[str] = None) -> Dict[str, Any]:
        """With --janus-late-subscribers: the next subscriber joins the call's Janus room now
        ({"sent": True, "index": i, "requested_at": wall-clock time} or sent False)."""
        return self._control("janus-subscribe", {"call_id": call_id} if call_id else {})

    def drop_websocket(self) -> Dict[str, Any]:
        return self._control("drop-websocket")

    def reset(self) -> Dict[str, Any]:
        return self._control("reset")

    def picture(self, call_id: str) -> Optional[bytes]:
        status, data = self.request("GET", f"/calls/{call_id}/picture.png")
        return data if status == 200 else None

    def wait_for(self, predicate: Callable[[Dict[str, Any]], Any], timeout: float = 15.0,
                 interval: float = 0.2, what: str = "condition") -> Any:
        """Reads /status until predicate(status) is truthy; returns that value."""
        deadline = time.monotonic() + timeout
        last: Dict[str, Any] = {}
        while True:
            last = self.status()
            result = predicate(last)
            if result:
                return result
            if time.monotonic() >= deadline:
                raise SimulatorError(f"timed out waiting for {what}; last status: "
                                     f"{json.dumps(summary(last))[:2000]}")
            time.sleep(interval)

    # ---- conveniences over a status

    @staticmethod
    def messages(status: Dict[str, Any], kind: Optional[str] = None,
                 direction: Optional[str] = None) -> List[Dict[str, Any]]:
        """Tarn messages seen ("in": from the bridge, "out": to it), oldest first."""
        return [m["msg"] for m in status["messages"]
                if (direction is None or m["dir"] == direction)
                and (kind is None or m["msg"].get("type") == kind)]

    @staticmethod
    def last_call(status: Dict[str, Any]) -> Optional[Dict[str, Any]]:
        return status["calls"][-1] if status.get("calls") else None


class Simulator(SimApi):
    """A zelvo-sim subprocess with the API of SimApi."""

    def __init__(self, args: Optional[List[str]] = None, api_key: str = DEFAULT_API_KEY,
                 log_path: Optional[str] = None, start_timeout: float = 20.0):
        super().__init__("", api_key)
        self.args = list(args or [])
        self.log_path = log_path
        self.start_timeout = start_timeout
        self.proc: Optional[subprocess.Popen] = None
        self.port = 0
        self.lines: List[str] = []  # standard output after the ready line (JSON log lines)
        self._drain: Optional[threading.Thread] = None
        self._log = None

    # ---- life

    def start(self) -> "Simulator":
        cmd = [PYTHON, SIM, "--api-key", self.api_key] + self.args
        self._log = open(self.log_path, "a", encoding="utf-8") if self.log_path else None
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=self._log or subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=_die_with_parent)
        line = self._read_ready_line()
        self.url = line[len(READY_PREFIX):].strip()
        self.port = int(self.url.rsplit(":", 1)[1])
        self._drain = threading.Thread(target=self._drain_stdout, name="zelvo-sim-stdout", daemon=True)
        self._drain.start()
        return self

    def _read_ready_line(self) -> str:
        deadline = time.monotonic() + self.start_timeout
        sel = selectors.DefaultSelector()
        sel.register(self.proc.stdout, selectors.EVENT_READ)
        buf = b""
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    self.stop()
                    raise SimulatorError("zelvo-sim did not report listening in time")
                if not sel.select(timeout=left):
                    continue
                chunk = os.read(self.proc.stdout.fileno(), 1)
                if not chunk:
                    code = self.proc.wait()
                    raise SimulatorError(f"zelvo-sim exited with status {code} before listening")
                buf += chunk
                if chunk == b"\n":
                    line = buf.decode("utf-8", "replace")
                    buf = b""
                    if line.startswith(READY_PREFIX):
                        return line
                    self.lines.append(line.rstrip("\n"))
        finally:
            sel.close()

    def _drain_stdout(self) -> None:
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            if self._log is not None:
                try:
                    self._log.write(line + "\n")
                    self._log.flush()
                except (OSError, ValueError):
                    pass

    def stop(self, timeout: float = 10.0) -> Optional[int]:
        """SIGTERM, then SIGKILL to the whole process group after `timeout`."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        if self._drain is not None:
            self._drain.join(timeout=5)
        if self._log is not None:
            self._log.close()
            self._log = None
        return self.proc.returncode

    def __enter__(self) -> "Simulator":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

def summary(status: Dict[str, Any]) -> Dict[str, Any]:
    """A status without the bulky parts (SDPs, message bodies)."""
    calls = []
    for c in status.get("calls", []):
        calls.append({k: v for k, v in c.items() if k not in ("offer", "answer", "sdp_updates_received")})
    return {
        "scenario": status.get("scenario"),
        "rooms": status.get("rooms"),
        "calls": calls,
        "message_types": [(m["dir"], m["msg"].get("type")) for m in status.get("messages", [])],
    }

