"""Viewers who join a meeting after the feed started: the bridge publishes
into a Janus VideoRoom (Debian's Janus, tests/interop/janus.py), nobody
watching, and headless Chromium subscribers join the room through Janus at
chosen points of the feed. Janus asks the bridge for a key frame (RTCP PLI)
when a subscriber's media is up; without one, the viewer waits for the
encoder's next key frame.

The feed is x264 through ffmpeg as users leave it: its default key-frame
interval of 250 frames (8.33 s at 30 fps: key frames at 0, 8.33, 16.67 s),
its default scene-cut detection and look-ahead, B-frames (x264's default)
or none (`-bf 0`); only the preset (veryfast, to keep real time on small
machines) and the rate are set.

Each join's figure: from the subscriber's connection (its page's clock when
RTCPeerConnection.connectionState turns "connected": ICE and DTLS up, which
is when Janus sends the PLI) to its first decoded frame (the first getStats()
sample, 10 ms apart, with framesDecoded > 0). The time from the first video
packet received to that frame is recorded beside it.
"""

import json
import os
import subprocess
import time
import urllib.request
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from matrix import FEEDGATE, BridgeProcess, JanusProcess, Simulator, free_port, ffmpeg_sources, Encoder

FPS = 30
SIZE = (1280, 720)
KBPS = 2500
KEY_FRAME_INTERVAL_S = 250 / FPS  # x264's default keyint
# How long after a join its first frame is waited for: past the encoder's
# next key frame, whatever the point of the interval.
FIRST_FRAME_WAIT_S = KEY_FRAME_INTERVAL_S + 3.0
PING_INTERVAL_S = 1.0

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


@dataclass(frozen=True)
class LateJoinCase:
    name: str
    bframes: bool
    reencode: str             # the bridge's --video-reencode
    joins_s: Tuple[float, ...]  # seconds after the feed started

    @property
    def seconds(self) -> int:
        """The feed runs past the last join's wait; it is stopped once every viewer has a picture."""
        return int(max(self.joins_s) + FIRST_FRAME_WAIT_S + 2)

    def encoder(self) -> Encoder:
        return Encoder(self.name, "ffmpeg", SIZE, FPS, 0, "high", 3 if self.bframes else 0, KBPS,
                       seconds=self.seconds)


def encoder_command(case: LateJoinCase, url: str) -> List[str]:
    e = case.encoder()
    return (["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"] + ffmpeg_sources(e, live=True)
            + ["-frames:v", str(e.frames), "-c:v", "libx264", "-preset", "veryfast"]
            + ([] if case.bframes else ["-bf", "0"])
            + ["-b:v", f"{KBPS}k", "-maxrate", f"{KBPS}k", "-bufsize", f"{KBPS}k", "-pix_fmt", "yuv420p",
               "-c:a", "aac", "-b:a", "128k", "-f", "flv", url])


@dataclass
class Join:
    at_s: float                            # asked for, after the feed started
    connected_s: Optional[float] = None    # ICE and DTLS up, after the feed started
    first_frame_s: Optional[float] = None  # the first decoded frame, after the feed started
    connect_to_frame_s: Optional[float] = None
    packet_to_frame_s: Optional[float] = None
    first_frame_keyframe: Optional[bool] = None
    frames_decoded: int = 0
    plis_sent: int = 0                     # by the viewer, to Janus


@dataclass
class LateJoinResult:
    case: str
    reencode: str
    bframes: bool
    binary: str
    joins: List[Join] = field(default_factory=list)
    key_frames_made: Optional[int] = None
    key_frame_requests_coalesced: Optional[int] = None
    command: List[str] = field(default_factory=list)
    failures: List[str] = field(default_factory=list)
    seconds: float = 0.0

    def to_json(self) -> Dict[str, Any]:
        return asdict(self)

    def rows(self) -> List[str]:
        def s(v):
            return "-" if v is None else f"{v:.3f} s"
        return [f"| {self.case} | {'B-frames' if self.bframes else 'no B-frames'} | {self.reencode} "
                f"| {j.at_s:.2f} s | {s(j.connected_s)} | {s(j.first_frame_s)} | {s(j.connect_to_frame_s)} | {s(j.packet_to_frame_s)} "
                f"| {j.first_frame_keyframe} | {j.plis_sent} | {self.key_frames_made} / {self.key_frame_requests_coalesced} |"
                for j in self.joins]


TABLE_HEAD = ("| case | feed | --video-reencode | joined at | connected at | first frame at | connected to first frame "
              "| first packet to first frame | first frame a key frame | PLIs the viewer sent "
              "| key frames made / requests coalesced |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|\n")


def _metrics(port: int) -> Dict[str, float]:
    with _opener.open(f"http://127.0.0.1:{port}/metrics", timeout=5) as resp:
        text = resp.read().decode()
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


def _subscribers(sim) -> List[Dict[str, Any]]:
    call = sim.last_call(sim.status())
    return (call or {}).get("subscribers") or []


def run_late_join(case: LateJoinCase, workdir: str, feedgate: Optional[str] = None) -> LateJoinResult:
    os.makedirs(workdir, exist_ok=True)
    started = time.monotonic()
    res = LateJoinResult(case=case.name, reencode=case.reencode, bframes=case.bframes, binary=feedgate or FEEDGATE)
    janus = JanusProcess(workdir).start()
    sim = bridge = enc = None
    try:
        sim = Simulator(["--peer", "janus", "--janus-url", janus.url, "--janus-late-subscribers", str(len(case.joins_s)),
                         "--ping-interval", str(PING_INTERVAL_S), "--peer-log", os.path.join(workdir, "peer.log")],
                        log_path=os.path.join(workdir, "sim.log")).start()
        rtmp_port, metrics_port = free_port(), free_port()
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, workdir,
                               ("--video-reencode", case.reencode, "--metrics-addr", f"127.0.0.1:{metrics_port}"),
                               binary=feedgate or FEEDGATE)
        if not bridge.wait_for_line(r"RTMP server listening: ", 60):
            res.failures.append("bridge never listened for RTMP (no WebRTC connection)")
            return res
        sim.wait_for(lambda s: (c := sim.last_call(s)) and c.get("subscribers_ready"), timeout=60,
                     what="the bridge publishing into Janus and the subscribers' pages ready")
        res.command = encoder_command(case, f"rtmp://127.0.0.1:{rtmp_port}/live/key")
        with open(os.path.join(workdir, "encoder.log"), "wb") as enc_log:
            enc = subprocess.Popen(res.command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=enc_log)
        # The feed starts with the first frame the bridge receives (the
        # encoder's look-ahead holds its frames back a second after it has
        # connected and sent its configuration).
        deadline = time.monotonic() + 30
        while _metrics(metrics_port).get("feedgate_video_frames_received_total", 0) < 1:
            if time.monotonic() > deadline:
                res.failures.append("the feed never reached the bridge")
                return res
            time.sleep(0.01)  # polling the bridge's counter: nothing to wait on
        feed_start = time.time()
        for at in case.joins_s:
            # Each join at its point of the feed: a schedule, not a synchronisation.
            time.sleep(max(0.0, feed_start + at - time.time()))
            asked = sim.janus_subscribe()
            if not asked.get("sent"):
                res.failures.append(f"the join at {at} s was not made: {asked}")
                return res
            res.joins.append(Join(at_s=round(asked["requested_at"] - feed_start, 3)))
        last = case.joins_s[-1]
        try:
            sim.wait_for(lambda s: all(j.get("first_frame_at") for j in (sim.last_call(s) or {}).get("subscribers", [])),
                         timeout=FIRST_FRAME_WAIT_S, interval=0.25, what="every late subscriber's first frame")
        except Exception as exc:
            res.failures.append(f"a subscriber had no picture {FIRST_FRAME_WAIT_S:.1f} s after joining at {last} s: "
                                f"{exc}"[:600])
        for j, sub in zip(res.joins, _subscribers(sim)):
            if sub.get("connected_at"):
                j.connected_s = round(sub["connected_at"] - feed_start, 3)
            if sub.get("first_frame_at"):
                j.first_frame_s = round(sub["first_frame_at"] - feed_start, 3)
            if sub.get("first_frame_at") and sub.get("connected_at"):
                j.connect_to_frame_s = round(sub["first_frame_at"] - sub["connected_at"], 3)
            if sub.get("first_frame_at") and sub.get("first_packet_at"):
                j.packet_to_frame_s = round(sub["first_frame_at"] - sub["first_packet_at"], 3)
            j.first_frame_keyframe = sub.get("first_frame_keyframe")
            j.frames_decoded = sub.get("frames_decoded") or 0
            j.plis_sent = sub.get("pli_count") or 0
        try:
            m = _metrics(metrics_port)
            res.key_frames_made = int(m.get("feedgate_video_key_frames_made_total", 0))
            res.key_frame_requests_coalesced = int(m.get("feedgate_video_key_frame_requests_coalesced_total", 0))
        except OSError as exc:
            res.failures.append(f"no metrics: {exc!r}")
        with open(os.path.join(workdir, "call.json"), "w", encoding="utf-8") as f:
            json.dump(sim.last_call(sim.status()), f, indent=1)
        return res
    finally:
        if enc is not None and enc.poll() is None:
            enc.kill()
            enc.wait()
        if bridge is not None:
            code = bridge.stop()
            if code not in (0, None):
                res.failures.append(f"feedgate exited with status {code}")
        if sim is not None:
            sim.stop()
        janus.stop()
        res.seconds = round(time.monotonic() - started, 1)
        with open(os.path.join(workdir, "result.json"), "w", encoding="utf-8") as f:
            json.dump(res.to_json(), f, indent=1)
