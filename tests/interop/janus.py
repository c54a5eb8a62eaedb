"""A Janus gateway for the tests: started with a configuration written to a
temporary folder (VideoRoom plugin and HTTP transport only, on 127.0.0.1 and
a port of its own, ICE on the namespace's veth pair only), stopped
afterwards. Nothing is installed or left behind. The simulator's janus peer
talks to it (tools/zelvo-sim/zelvosim/janus_api.py).
"""

import http.client
import json
import os
import signal
import socket
import subprocess
import time
import urllib.request
from typing import List, Optional

JANUS = "/usr/bin/janus"
LIBDIR = "/usr/lib/x86_64-linux-gnu/janus"
# Everything Debian ships besides what the tests use.
OTHER_PLUGINS = ["audiobridge", "duktape", "echotest", "lua", "nosip", "recordplay", "sip", "streaming",
                 "textroom", "videocall", "voicemail"]
OTHER_TRANSPORTS = ["mqtt", "nanomsg", "pfunix", "rabbitmq", "websockets"]
START_TIMEOUT_S = 20.0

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
                with _opener.open(self.url + "/info", timeout=2) as resp:
                    if json.loads(resp.read().decode()).get("janus") == "server_info":
                        return self
            except (OSError, ValueError, http.client.HTTPException):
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
