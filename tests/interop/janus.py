"""A Janus gateway for the tests: started with a configuration written to a
temporary folder (VideoRoom plugin and HTTP transport only, on 127.0.0.1 and
a port of its own, ICE on the namespace's veth pair only), stopped
afterwards. Nothing is installed or left behind. JanusApi is the small part
of Janus's HTTP API the tests use (sessions, handles, VideoRoom requests).
"""

import http.client
import json
import os
import secrets
import signal
import socket
import subprocess
import threading
import time
import urllib.request
from typing import Any, Dict, List, Optional

JANUS = "/usr/bin/janus"
LIBDIR = "/usr/lib/x86_64-linux-gnu/janus"
# Everything Debian ships besides what the tests use.
OTHER_PLUGINS = ["audiobridge", "duktape", "echotest", "lua", "nosip", "recordplay", "sip", "streaming",
                 "textroom", "videocall", "voicemail"]
OTHER_TRANSPORTS = ["mqtt", "nanomsg", "pfunix", "rabbitmq", "websockets"]
START_TIMEOUT_S = 20.0
REQUEST_TIMEOUT_S = 20.0

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def available() -> bool:
    return os.access(JANUS, os.X_OK) and os.path.exists(os.path.join(LIBDIR, "plugins", "libjanus_videoroom.so"))


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _libs(names: List[str], kind: str) -> str:
    return ",".join(f"libjanus_{n}.so" for n in names) + ("," if kind else "")


class JanusProcess:
    """One Janus gateway; `url` is its HTTP API (http://127.0.0.1:PORT/janus)."""

    def __init__(self, workdir: str, rtp_ports: str = "40000-40999"):
        self.workdir = workdir
        self.rtp_ports = rtp_ports
        self.port = 0
        self.proc: Optional[subprocess.Popen] = None
        self.log_path = os.path.join(workdir, "janus.log")

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}/janus"

    def _write_config(self) -> str:
        conf = os.path.join(self.workdir, "janus-conf")
        os.makedirs(conf, exist_ok=True)
        files = {
            "janus.jcfg": f"""
general: {{
  configs_folder = "{conf}"
  plugins_folder = "{LIBDIR}/plugins"
  transports_folder = "{LIBDIR}/transports"
  events_folder = "{LIBDIR}/events"
  loggers_folder = "{LIBDIR}/loggers"
  debug_level = 4
  server_name = "feedgate-test"
  session_timeout = 120
}}
media: {{
  rtp_port_range = "{self.rtp_ports}"
}}
nat: {{
  # the veth pair of the private namespace, nothing else
  ice_enforce_list = "fg0,fg1"
  full_trickle = false
}}
plugins: {{
  disable = "{_libs(OTHER_PLUGINS, '')}"
}}
transports: {{
  disable = "{_libs(OTHER_TRANSPORTS, '')}"
}}
loggers: {{
  disable = "libjanus_jsonlog.so"
}}
events: {{
  broadcast = false
}}
""",
            "janus.transport.http.jcfg": f"""
general: {{
  json = "compact"
  base_path = "/janus"
  http = true
  port = {self.port}
  ip = "127.0.0.1"
  https = false
}}
admin: {{
  admin_http = false
}}
cors: {{
  allow_origin = "*"
}}
""",
            "janus.plugin.videoroom.jcfg": "general: {\n}\n",
        }
        for name, text in files.items():
            with open(os.path.join(conf, name), "w", encoding="utf-8") as f:
                f.write(text)
        return conf

    def start(self) -> "JanusProcess":
        self.port = _free_port()
        conf = self._write_config()
        log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([JANUS, "-F", conf, "-C", os.path.join(conf, "janus.jcfg"), "-o"],
                                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT_S
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"janus exited with status {self.proc.returncode}; see {self.log_path}")
            try:
                if JanusApi(self.url).info().get("janus") == "server_info":
                    return self
            except OSError:
                pass
            time.sleep(0.1)  # polling a process that is starting up: nothing to wait on
        self.stop()
        raise RuntimeError(f"janus did not answer within {START_TIMEOUT_S} s; see {self.log_path}")

    def stop(self) -> None:
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self) -> "JanusProcess":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()


class JanusError(RuntimeError):
    pass


class JanusHandle:
    """One plugin handle in a session; `events` are the asynchronous events for it."""

    def __init__(self, api: "JanusApi", session: int, handle: int):
        self.api = api
        self.session = session
        self.id = handle
        self.events: List[Dict[str, Any]] = []
        self.cond = threading.Condition()

    def message(self, body: Dict[str, Any], jsep: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        req: Dict[str, Any] = {"janus": "message", "body": body}
        if jsep is not None:
            req["jsep"] = jsep
        return self.api.post(f"/{self.session}/{self.id}", req)

    def request(self, body: Dict[str, Any]) -> Dict[str, Any]:
        """A synchronous plugin request (create, exists, ...): the plugin's data."""
        reply = self.message(body)
        data = reply.get("plugindata", {}).get("data", {})
        if data.get("error"):
            raise JanusError(f"{body.get('request')}: {data.get('error')}")
        return data

    def wait_event(self, predicate, timeout: float = REQUEST_TIMEOUT_S) -> Dict[str, Any]:
        deadline = time.monotonic() + timeout
        with self.cond:
            seen = 0
            while True:
                for ev in self.events[seen:]:
                    if predicate(ev):
                        self.events.remove(ev)
                        return ev
                seen = len(self.events)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise JanusError(f"no matching event within {timeout} s; events: {self.events}")
                self.cond.wait(left)

    def add(self, event: Dict[str, Any]) -> None:
        with self.cond:
            self.events.append(event)
            self.cond.notify_all()


class JanusSession:
    """A Janus session with a long-poll thread that sorts events by handle and keeps it alive."""

    def __init__(self, api: "JanusApi"):
        self.api = api
        self.id = api.post("", {"janus": "create"})["data"]["id"]
        self.handles: Dict[int, JanusHandle] = {}
        self.closed = threading.Event()
        self.poller = threading.Thread(target=self._poll, daemon=True)
        self.poller.start()

    def attach(self, plugin: str = "janus.plugin.videoroom") -> JanusHandle:
        handle_id = self.api.post(f"/{self.id}", {"janus": "attach", "plugin": plugin})["data"]["id"]
        handle = JanusHandle(self.api, self.id, handle_id)
        self.handles[handle_id] = handle
        return handle

    def _poll(self) -> None:
        while not self.closed.is_set():
            try:
                events = self.api.get(f"/{self.id}?maxev=10")
            except (OSError, http.client.HTTPException, ValueError):
                if self.closed.is_set():
                    return
                time.sleep(0.2)  # janus is going away or restarting the poll; try again
                continue
            for ev in events if isinstance(events, list) else [events]:
                handle = self.handles.get(ev.get("sender"))
                if handle is not None:
                    handle.add(ev)

    def destroy(self) -> None:
        self.closed.set()
        try:
            self.api.post(f"/{self.id}", {"janus": "destroy"})
        except (OSError, JanusError):
            pass


class JanusApi:
    def __init__(self, url: str):
        self.url = url.rstrip("/")

    def _call(self, method: str, path: str, body: Optional[Dict[str, Any]] = None, timeout: float = 40.0):
        data = None
        if body is not None:
            body = dict(body, transaction=secrets.token_hex(6))
            data = json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with _opener.open(req, timeout=timeout) as resp:
            reply = json.loads(resp.read().decode("utf-8"))
        if isinstance(reply, dict) and reply.get("janus") == "error":
            raise JanusError(f"{body and body.get('janus')}: {reply.get('error')}")
        return reply

    def post(self, path: str, body: Dict[str, Any]) -> Dict[str, Any]:
        return self._call("POST", path, body)

    def get(self, path: str):
        return self._call("GET", path)

    def info(self) -> Dict[str, Any]:
        return self._call("GET", "/info", timeout=2.0)

    def session(self) -> JanusSession:
        return JanusSession(self)
