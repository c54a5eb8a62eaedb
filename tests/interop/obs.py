"""OBS Studio as an encoder of the matrix: Debian's obs-studio 29 started
headless under a virtual X display (xvfb-run; Mesa's llvmpipe renders in
software), with a profile and a scene collection written for the cell into a
home of its own, streaming from the command line (--startstreaming) at OBS's
defaults: the Advanced output mode with the x264 encoder as OBS sets it up
(CBR 2500 kbit/s, keyframe interval 0 = auto, veryfast, x264's B-frames), AAC
at 160 kbit/s. The source is a media source looping a small file (ffmpeg's
test pattern and a tone). OBS 29 ignores SIGINT, so the stream is stopped over
OBS's own obs-websocket server (5.x, enabled in global.ini on a port of its
own); the frames OBS output are read from its log.

RTMPS: OBS's librtmp (mbedTLS) requires a certificate it can verify against
the roots it reads from /etc/ssl/certs/ and checks the host name, with no
setting to skip the check; a self-signed certificate fails its handshake
("Cert verify failed"). To make OBS trust the bridge's test certificate,
OBS runs in a mount namespace of its own in which /etc/ssl/certs holds that
certificate alone; nothing on the machine changes.
"""

import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
from typing import Dict, List, Optional

import aiohttp

OBS = "/usr/bin/obs"
XVFB_RUN = "/usr/bin/xvfb-run"
START_TIMEOUT_S = 60.0
STOP_TIMEOUT_S = 20.0
PROFILE = "feedgate"
COLLECTION = "feedgate"


def available() -> bool:
    return os.access(OBS, os.X_OK) and os.access(XVFB_RUN, os.X_OK)


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _ini(sections: Dict[str, Dict[str, object]]) -> str:
    out = []
    for name, values in sections.items():
        out.append(f"[{name}]")
        out += [f"{k}={'true' if v is True else 'false' if v is False else v}" for k, v in values.items()]
        out.append("")
    return "\n".join(out)


def make_source_file(path: str, size, fps: int, seconds: int = 4) -> None:
    """A small file for OBS's media source to loop: ffmpeg's testsrc2 and a
    440 Hz stereo tone at 1/8 of full scale (the level the matrix checks)."""
    if os.path.exists(path):
        return
    w, h = size
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={fps}:duration={seconds}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:sample_rate=48000:duration={seconds}",
                    "-filter:a", "pan=stereo|c0=c0|c1=c0", "-c:v", "libx264", "-preset", "veryfast",
                    "-crf", "16", "-bf", "0", "-c:a", "pcm_s16le", path], check=True, timeout=120)


class ObsProcess:
    """One OBS, publishing to `server` (OBS's "Server" field) with `key`
    ("Stream Key"); `trust_cert`: a PEM file OBS is to take as its only root."""

    def __init__(self, workdir: str, server: str, key: str, source_file: str, size, fps: int,
                 trust_cert: Optional[str] = None):
        self.workdir = workdir
        self.home = os.path.join(workdir, "obs-home")
        self.server, self.key, self.source_file = server, key, source_file
        self.size, self.fps = size, fps
        self.trust_cert = trust_cert
        self.ws_port = _free_port()
        self.proc: Optional[subprocess.Popen] = None
        self.log_path = os.path.join(workdir, "obs.stdout")
        self.command: List[str] = []

    @property
    def config_dir(self) -> str:
        return os.path.join(self.home, ".config", "obs-studio")

    def _write_config(self) -> None:
        profile = os.path.join(self.config_dir, "basic", "profiles", PROFILE)
        scenes = os.path.join(self.config_dir, "basic", "scenes")
        os.makedirs(profile, exist_ok=True)
        os.makedirs(scenes, exist_ok=True)
        w, h = self.size
        with open(os.path.join(self.config_dir, "global.ini"), "w", encoding="utf-8") as f:
            f.write(_ini({
                # FirstRun set: no auto-configuration wizard
                "General": {"FirstRun": True, "EnableAutoUpdates": False},
                "Basic": {"Profile": PROFILE, "ProfileDir": PROFILE, "SceneCollection": COLLECTION,
                          "SceneCollectionFile": COLLECTION},
                "OBSWebSocket": {"FirstLoad": False, "ServerEnabled": True, "ServerPort": self.ws_port,
                                 "AlertsEnabled": False, "AuthRequired": False},
            }))
        with open(os.path.join(profile, "basic.ini"), "w", encoding="utf-8") as f:
            # Only the canvas and the output mode: the encoders keep OBS's defaults.
            f.write(_ini({
                "General": {"Name": PROFILE},
                "Video": {"BaseCX": w, "BaseCY": h, "OutputCX": w, "OutputCY": h, "FPSType": 0,
                          "FPSCommon": self.fps},
                "Output": {"Mode": "Advanced"},
                "Audio": {"SampleRate": 48000, "ChannelSetup": "Stereo"},
            }))
        with open(os.path.join(profile, "service.json"), "w", encoding="utf-8") as f:
            json.dump({"type": "rtmp_custom", "settings": {"server": self.server, "key": self.key,
                                                            "use_auth": False}}, f)
        media = {"id": "ffmpeg_source", "versioned_id": "ffmpeg_source", "name": "pattern",
                 "uuid": "6c0a6b7e-1d2f-4e8a-9b1c-000000000001",
                 "settings": {"is_local_file": True, "local_file": self.source_file, "looping": True,
                              "restart_on_activate": True, "hw_decode": False},
                 "enabled": True, "muted": False, "volume": 1.0, "mixers": 255, "monitoring_type": 0}
        scene = {"id": "scene", "versioned_id": "scene", "name": "Scene",
                 "uuid": "6c0a6b7e-1d2f-4e8a-9b1c-000000000002",
                 "settings": {"id_counter": 1, "items": [
                     {"name": "pattern", "source_uuid": media["uuid"], "visible": True, "id": 1,
                      "pos": {"x": 0.0, "y": 0.0}, "scale": {"x": 1.0, "y": 1.0}, "align": 5,
                      "bounds_type": 0, "rot": 0.0}]}}
        with open(os.path.join(scenes, f"{COLLECTION}.json"), "w", encoding="utf-8") as f:
            json.dump({"name": COLLECTION, "current_scene": "Scene", "current_program_scene": "Scene",
                       "scene_order": [{"name": "Scene"}], "sources": [scene, media], "transitions": []}, f)

    def start(self) -> "ObsProcess":
        self._write_config()
        obs = [OBS, "--profile", PROFILE, "--collection", COLLECTION, "--startstreaming", "--minimize-to-tray",
               "--multi", "--disable-missing-files-check"]
        cmd = [XVFB_RUN, "-a", "-s", f"-screen 0 {self.size[0]}x{self.size[1]}x24"] + obs
        if self.trust_cert:
            roots = os.path.join(self.workdir, "obs-roots")
            os.makedirs(roots, exist_ok=True)
            shutil.copy(self.trust_cert, os.path.join(roots, "bridge.pem"))
            cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" /etc/ssl/certs && exec "$@"', roots] + cmd
        self.command = cmd
        env = dict(os.environ, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   LIBGL_ALWAYS_SOFTWARE="1", LP_NUM_THREADS="2")
        with open(self.log_path, "wb") as out:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         env=env, start_new_session=True)
        return self

    # ---- obs-websocket 5 (op 1 Identify, op 6 Request, op 7 its response)

    async def _requests(self, names: List[str]) -> List[dict]:
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(f"ws://127.0.0.1:{self.ws_port}", protocols=("obswebsocket.json",)) as ws:
                await ws.receive_json(timeout=5)  # Hello
                await ws.send_json({"op": 1, "d": {"rpcVersion": 1, "eventSubscriptions": 0}})
                await ws.receive_json(timeout=5)  # Identified
                out = []
                for i, name in enumerate(names):
                    await ws.send_json({"op": 6, "d": {"requestType": name, "requestId": str(i)}})
                    while True:
                        msg = await ws.receive_json(timeout=10)
                        if msg.get("op") == 7 and msg["d"].get("requestId") == str(i):
                            out.append(msg["d"])
                            break
                return out

    def request(self, name: str) -> dict:
        return asyncio.run(self._requests([name]))[0]

    def stream_status(self) -> Optional[dict]:
        try:
            return self.request("GetStreamStatus").get("responseData")
        except (OSError, aiohttp.ClientError, asyncio.TimeoutError, ValueError, KeyError, IndexError):
            return None

    def wait_streaming(self, timeout: float = START_TIMEOUT_S) -> bool:
        """Until OBS reports its stream active with frames out (polled: OBS
        has no way to wait for it from outside)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            st = self.stream_status()
            if st and st.get("outputActive") and st.get("outputTotalFrames", 0) > 0:
                return True
            time.sleep(0.25)
        return False

    def stop_stream(self) -> None:
        try:
            self.request("StopStream")
        except (OSError, aiohttp.ClientError, asyncio.TimeoutError, ValueError):
            return
        deadline = time.monotonic() + STOP_TIMEOUT_S
        while time.monotonic() < deadline:
            st = self.stream_status()
            if st is None or not st.get("outputActive"):
                return
            time.sleep(0.25)

    def log_text(self) -> str:
        logs = os.path.join(self.config_dir, "logs")
        try:
            newest = max((os.path.join(logs, n) for n in os.listdir(logs)), key=os.path.getmtime)
        except (OSError, ValueError):
            return ""
        with open(newest, encoding="utf-8", errors="replace") as f:
            return f.read()

    def frames_output(self) -> Optional[int]:
        """"Total frames output" of the stream's output, which OBS logs when it stops."""
        m = re.findall(r"Output '[^']*stream[^']*': Total frames output: (\d+)", self.log_text())
        return int(m[-1]) if m else None

    def stop(self) -> Optional[int]:
        """Ends OBS and its X server (SIGTERM to the group: OBS ignores SIGINT)."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            except ProcessLookupError:
                pass
        return self.proc.returncode
