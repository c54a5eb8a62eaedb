"""Simulcast through Janus, in the impaired-network stage: the bridge
publishes the feed of impaired.py (640x360 at 30 fps, 800 kbit/s, 20 s)
with its lower layers beside it, and two Chromium subscribers watch through
the VideoRoom (zelvo-sim --janus-substreams 0,2):

- the first on the lowest layer (substream 0), behind a policer at
  NARROW_SHARE of the feed's bitrate on everything Janus sends it (its ports
  are those of the candidates in Janus's offer to it);
- the second on the top layer (substream 2), on an open path; the slices of
  every frame it receives (the page's encoded-frame hashes) must be those of
  one of the encoder's access units, which the encoder also writes to a file.

Both decode at least MIN_SHARE of the frames due in the last
bottleneck.MEASURED_LAST_S, counted as bottleneck.py counts. A bridge whose
offer has no simulcast (Janus answers without a=simulcast) ends the case
with `skip_reason` instead.
"""

import json
import os
import subprocess
import time
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Optional

from bottleneck import MEASURED_LAST_S, _interpolated
from impaired import FEED, PING_INTERVAL_S, RtpRules, end_call
from matrix import (FEEDGATE, JITTER_DELAY_S, BridgeProcess, JanusProcess, Simulator, encoder_command, free_port,
                    held_frames, _settle)

NARROW_SHARE = 0.30
MIN_SHARE = 0.95
LOW, TOP = 0, 2  # Janus's substreams: 0 the lowest layer
NO_SIMULCAST = ("the bridge sends no simulcast layers: Janus's answer to its offer has no a=simulcast:recv "
                "(the bridge's video track offers no rids)")


class JanusRules(RtpRules):
    """The RTP (dynamic payload types, so not the multiplexed RTCP) that
    Janus sends from the given ports: one subscriber's path."""

    def _rtp(self, pts) -> str:
        return f"udp sport {{ {self.ports} }} @th,64,8 & 0xc0 == 0x80 @th,72,8 & 0x7f >= 96"


def split_annexb(data: bytes) -> List[bytes]:
    """NAL units of an Annex B byte stream; the page splits them the same way."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    nals = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        if k + 1 < len(starts) and end > s and data[end - 1] == 0:
            end -= 1
        if end > s:
            nals.append(data[s:end])
    return nals


def fnv1a(chunks: List[bytes]) -> str:
    h = 0x811C9DC5
    for chunk in chunks:
        for b in chunk:
            h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return f"{h:08x}"


def access_unit_hashes(path: str) -> List[str]:
    """The slice hash of each access unit of an H.264 file: a slice whose
    first_mb_in_slice is 0 (its header's first bit set) starts a picture."""
    with open(path, "rb") as f:
        nals = split_annexb(f.read())
    pictures: List[List[bytes]] = []
    for nal in nals:
        if nal[0] & 0x1F not in (1, 5) or len(nal) < 2:
            continue
        if nal[1] & 0x80 or not pictures:
            pictures.append([])
        pictures[-1].append(nal)
    return [fnv1a(p) for p in pictures]


@dataclass
class ViewerResult:
    substream: Optional[int] = None
    width: int = 0
    height: int = 0
    due: int = 0
    decoded: int = 0
    share: float = 0.0
    frames_hashed: Optional[int] = None
    frames_not_the_encoders: Optional[int] = None  # received frames whose slices no access unit has
    policed: bool = False


@dataclass
class SimulcastResult:
    binary: str
    limit_kbps: float
    skip_reason: str = ""
    viewers: List[ViewerResult] = field(default_factory=list)
    encoder_access_units: int = 0
    policer_dropped_packets: int = 0
    failures: List[str] = field(default_factory=list)
    seconds: float = 0.0

    def to_json(self) -> Dict[str, Any]:
        return asdict(self)


def _viewer(entry: Dict[str, Any], window: float, due: int) -> ViewerResult:
    v = entry.get("video") or {}
    r = ViewerResult(substream=entry.get("substream"), width=v.get("width", 0), height=v.get("height", 0), due=due)
    before = _interpolated(v.get("history", []), window, 1)
    if before is not None:
        r.decoded = round(v.get("frames_decoded", 0) - before)
        r.share = r.decoded / due
    return r


def verdicts(r: SimulcastResult) -> List[str]:
    out = list(r.failures)
    if len(r.viewers) != 2:
        return out + [f"{len(r.viewers)} subscribers reported (2 expected)"]
    low, top = r.viewers
    for name, v in (("low-layer viewer", low), ("top-layer viewer", top)):
        if v.share < MIN_SHARE:
            out.append(f"{name} decoded {v.decoded} of {v.due} due in the last {MEASURED_LAST_S} s ({v.share:.1%})")
    w, h = FEED.size
    if (low.width, low.height) != (w // 4, h // 4):
        out.append(f"the low-layer viewer decoded {low.width}x{low.height}, not the quarter size {w // 4}x{h // 4}")
    if (top.width, top.height) != (w, h):
        out.append(f"the top-layer viewer decoded {top.width}x{top.height}, not the feed's {w}x{h}")
    if not top.frames_hashed:
        out.append("the top-layer viewer hashed no frame")
    elif top.frames_not_the_encoders:
        out.append(f"{top.frames_not_the_encoders} of the {top.frames_hashed} frames the top-layer viewer received "
                   "are none of the encoder's access units")
    if r.policer_dropped_packets == 0:
        out.append("the policer dropped nothing: the low-layer viewer's path was not narrower than its layer")
    return out


def _with_copy(command: List[str], url: str, copy: str) -> List[str]:
    """The encoder's command writing its video to `copy` too (ffmpeg's tee).
    The tee does not ask the encoder for the global header FLV needs (its
    AVC sequence header), so the command does."""
    assert command[-3:] == ["-f", "flv", url], command[-3:]
    return command[:-3] + ["-flags:v", "+global_header", "-map", "0:v", "-map", "1:a", "-f", "tee",
                           f"[f=flv]{url}|[f=h264:select=v]{copy}"]


def run_simulcast(workdir: str, feedgate: Optional[str] = None) -> SimulcastResult:
    os.makedirs(workdir, exist_ok=True)
    started = time.monotonic()
    e = FEED
    limit_bps = round(e.kbps * 1000 * NARROW_SHARE)
    res = SimulcastResult(binary=feedgate or FEEDGATE, limit_kbps=limit_bps / 1000)
    janus = JanusProcess(workdir).start()
    sim = Simulator(["--peer", "janus", "--janus-url", janus.url, "--janus-substreams", f"{LOW},{TOP}",
                     "--frame-hashes", "--ping-interval", str(PING_INTERVAL_S),
                     "--peer-log", os.path.join(workdir, "peer.log")],
                    log_path=os.path.join(workdir, "sim.log")).start()
    bridge = rules = enc = None
    try:
        rtmp_port = free_port()
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, workdir, ("--stats-interval", "2", "--simulcast", "on"),
                               binary=feedgate or FEEDGATE)
        if not bridge.wait_for_line(r"RTMP server listening: ", 60):
            res.failures.append("bridge never listened for RTMP (no WebRTC connection)")
            return res
        call = sim.wait_for(lambda s: (c := sim.last_call(s)) and c.get("publisher_simulcast") is not None
                            and c, timeout=45, what="Janus answered the bridge")
        if not call.get("publisher_simulcast"):
            res.skip_reason = NO_SIMULCAST
            return res
        call = sim.wait_for(lambda s: (c := sim.last_call(s)) and len(c.get("subscribers", [])) == 2
                            and all(x.get("janus_ports") and x.get("substream") is not None
                                    for x in c["subscribers"]) and c,
                            timeout=45, what="both subscribers joined on their layers")
        low_ports = call["subscribers"][0]["janus_ports"]
        rules = JanusRules(janus.proc.pid, low_ports)
        rules.bottleneck(limit_bps // 8)
        url = f"rtmp://127.0.0.1:{rtmp_port}/live/key"
        copy = os.path.join(workdir, "encoder.h264")
        with open(os.path.join(workdir, "encoder.log"), "wb") as enc_log:
            enc = subprocess.Popen(_with_copy(encoder_command(e, url, workdir), url, copy),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=enc_log)
        if enc.wait(timeout=e.seconds + 90) != 0:
            res.failures.append(f"encoder exited with status {enc.returncode}")
        enc_ended = time.time()
        if bridge.proc.poll() is not None:
            res.failures.append(f"feedgate ended during the call (status {bridge.proc.returncode})")
        _settle(sim)
        call = sim.last_call(sim.status())
        window = enc_ended + JITTER_DELAY_S - MEASURED_LAST_S
        due = MEASURED_LAST_S * e.fps - held_frames(e.fps)
        res.viewers = [_viewer(x, window, due) for x in call.get("subscribers", [])]
        if res.viewers:
            res.viewers[0].policed = True
        hashes = set(access_unit_hashes(copy)) if os.path.exists(copy) else set()
        res.encoder_access_units = len(hashes)
        if len(res.viewers) == 2:
            got = call["subscribers"][1]["video"].get("frame_hashes") or []
            res.viewers[1].frames_hashed = len(got)
            res.viewers[1].frames_not_the_encoders = sum(1 for _, h in got if h not in hashes)
        res.policer_dropped_packets = rules.counters().get("throttled", {"packets": 0})["packets"]
        with open(os.path.join(workdir, "call.json"), "w", encoding="utf-8") as f:
            json.dump(call, f, indent=1)
        return res
    finally:
        end_call(res, workdir, started, enc, rules, bridge, sim, janus)
