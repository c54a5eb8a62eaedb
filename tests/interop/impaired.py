"""The impaired-network stage of the interop matrix: one call of a 640x360
feed whose RTP, on its way out of the bridge, loses packets by nftables
rules, while STUN, DTLS and RTCP pass untouched.

The rules match only this cell's bridge (its UDP source ports, so that other
tests in the namespace are not touched) and only RTP: the first payload byte
says version 2 (& 0xc0 == 0x80) and the second byte's low seven bits name the
video's payload type or its RTX's (retransmissions cross the same lossy path;
RTCP's types are 200-206, STUN and DTLS begin with 0-63). They go in once the
viewer has decoded its first frame; the shares count from there.

Patterns:
- random N %: `numgen random mod 100 < N` on every video and RTX packet;
- burst: 20 video packets in a row out of every P, P being 2 s of the
  stream's packets as counted just before (`numgen inc mod P < 20`).
"""

import json
import os
import subprocess
import sys
import time
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Optional, Tuple

from matrix import (FEEDGATE, ROOT, BridgeProcess, Encoder, JanusProcess, Simulator, encoder_command, free_port,
                    held_frames, udp_counters, _settle)

sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from proc_sockets import udp_ports_of  # noqa: E402

VIDEO_PT = 96
RTX_PT = 97
BURST_PACKETS = 20
BURST_EVERY_S = 2.0
# A pause between presented frames at least this long counts against a burst's recovery.
RECOVERY_LIMIT_S = 0.300
PING_INTERVAL_S = 1.0
# What a packet carries on the wire besides its RTP bytes: IPv4 and UDP
# headers, the SRTP authentication tag (AES_CM_128_HMAC_SHA1_80).
IP_UDP_SRTP_OVERHEAD = 20 + 8 + 10

# The feed of the stage: 640x360 at 30 fps, a key frame every second, 20 s,
# CBR at 800 kbit/s (about 90 packets a second).
FEED = Encoder("ffmpeg-360p", "ffmpeg", (640, 360), 30, 1, "baseline", 0, 800, seconds=20)


@dataclass(frozen=True)
class Impairment:
    name: str
    loss_percent: int = 0  # random loss
    burst: bool = False

    def describe(self) -> str:
        if self.name == "flood":
            return "none; the viewer floods NACKs"
        if self.burst:
            return f"{BURST_PACKETS} packets in a row every {BURST_EVERY_S:g} s"
        return f"{self.loss_percent} % random loss" if self.loss_percent else "none"


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RtpRules:
    """An nftables table of one bridge's outgoing RTP: counters for the video
    and RTX packets, and the loss rules once impair() is called."""

    def __init__(self, pid: int, ports: List[int]):
        self.table = f"fg_impair_{pid}"
        self.ports = ", ".join(str(p) for p in ports)
        self._run(f"""table inet {self.table} {{
  counter video {{ }}
  counter rtx {{ }}
  chain out {{
    type filter hook output priority 0;
    {self._rtp(VIDEO_PT)} counter name video
    {self._rtp(RTX_PT)} counter name rtx
  }}
}}
""")

    def _rtp(self, pts) -> str:
        pt = "{ " + ", ".join(str(p) for p in pts) + " }" if isinstance(pts, tuple) else str(pts)
        return f"udp sport {{ {self.ports} }} @th,64,8 & 0xc0 == 0x80 @th,72,8 & 0x7f == {pt}"

    @staticmethod
    def _run(text: str) -> None:
        subprocess.run(["nft", "-f", "-"], check=True, input=text.encode(), timeout=10)

    def counters(self) -> Dict[str, Dict[str, int]]:
        out = subprocess.run(["nft", "-j", "list", "table", "inet", self.table], check=True,
                             capture_output=True, timeout=10).stdout
        found = {}
        for item in json.loads(out)["nftables"]:
            if "counter" in item:
                c = item["counter"]
                found[c["name"]] = {"packets": c["packets"], "bytes": c["bytes"]}
            if "rule" in item:
                for e in item["rule"]["expr"]:
                    if "counter" in e and isinstance(e["counter"], dict) and "packets" in e["counter"]:
                        found["dropped"] = {"packets": e["counter"]["packets"], "bytes": e["counter"]["bytes"]}
        return found

    def impair(self, how: Impairment, burst_period: int) -> None:
        if how.burst:
            rule = f"{self._rtp(VIDEO_PT)} numgen inc mod {burst_period} < {BURST_PACKETS} counter drop"
        elif how.loss_percent:
            rule = f"{self._rtp((VIDEO_PT, RTX_PT))} numgen random mod 100 < {how.loss_percent} counter drop"
        else:
            return
        self._run(f"add rule inet {self.table} out {rule}\n")

    def bottleneck(self, bytes_per_s: int) -> None:
        """The video and its RTX through a narrow path: a policer that drops
        what goes over `bytes_per_s` (IP packets, as the counters count).

        A policer, not a meter: a meter is a table of such limits, one per
        key, and there is one flow here. nftables' byte limit is a token
        bucket one second of the rate deep plus `burst` (measured: of a
        burst, 72 KB passed a 60,000 bytes/second limit with burst 12000,
        60 KB with none), so it drops what a bottleneck with a one-second
        queue would drop, without the queue's delay: Chromium's REMB, which
        follows delay, does not see it; the losses in its receiver reports
        do. No burst is added: one second already holds several of the
        feed's key frames."""
        self._run(f"""add counter inet {self.table} throttled
add chain inet {self.table} bottleneck
add rule inet {self.table} bottleneck {self._rtp((VIDEO_PT, RTX_PT))} limit rate over {bytes_per_s} bytes/second counter name throttled drop
add rule inet {self.table} out jump bottleneck
""")

    def lift(self) -> None:
        self._run(f"flush chain inet {self.table} bottleneck\n")

    def remove(self) -> None:
        subprocess.run(["nft", "delete", "table", "inet", self.table], check=False, timeout=10)


@dataclass
class ImpairedResult:
    peer: str
    impairment: str
    binary: str
    due: int = 0
    decoded: int = 0
    share: float = 0.0
    freeze_count: Optional[int] = None
    freezes_s: Optional[float] = None
    longest_gap_s: Optional[float] = None
    gaps_over_limit: Optional[int] = None
    nacks_sent: Optional[int] = None
    pli_sent: Optional[int] = None
    retransmitted_received: Optional[int] = None
    packets_dropped: int = 0
    video_packets_sent: int = 0
    rtx_packets_sent: int = 0
    video_bytes_sent: int = 0
    rtx_bytes_sent: int = 0
    burst_period: int = 0
    bridge_stats: str = ""
    rss_kib: Tuple[int, int] = (0, 0)  # at the rules, at the end
    udp_rcvbuf_errors: int = 0  # datagrams the namespace's full sockets dropped during the call
    nack_flood_entries: int = 0  # NACK entries the flooding viewer sent
    failures: List[str] = field(default_factory=list)
    seconds: float = 0.0

    def to_json(self) -> Dict[str, Any]:
        return asdict(self)

    def row(self) -> str:
        def fmt(v, pattern="{}"):
            return "-" if v is None else pattern.format(v)
        return (f"| {self.peer} | {self.impairment} | {self.decoded} / {self.due} ({self.share:.1%}) "
                f"| {fmt(self.freeze_count)} ({fmt(self.freezes_s, '{:.2f}')} s) | {fmt(self.longest_gap_s, '{:.3f}')} s "
                f"| {fmt(self.nacks_sent)} | {fmt(self.pli_sent)} | {fmt(self.retransmitted_received)} "
                f"| {self.packets_dropped} | {self.rtx_packets_sent} |")


TABLE_HEAD = ("| viewer | loss | decoded / due after the rules | freezes (total) | longest pause | NACKs sent "
              "| PLI sent | retransmitted received | packets dropped | RTX packets sent |\n"
              "|---|---|---|---|---|---|---|---|---|---|\n")


def _bridge_stats_line(bridge: BridgeProcess) -> str:
    with bridge.cond:
        lines = [l for l in bridge.lines if "Stats: " in l]
    return lines[-1].split("Stats: ", 1)[1] if lines else ""

def end_call(res, workdir: str, started: float, enc, rules, bridge, sim, janus=None) -> None:
    """A case's teardown, whatever happened: the encoder, the rules, the
    bridge (a failing exit status is a failure), the simulator, Janus; then
    the result file."""
    if enc is not None and enc.poll() is None:
        enc.kill()
        enc.wait()
    if rules is not None:
        rules.remove()
    if bridge is not None:
        code = bridge.stop()
        if code not in (0, None):
            res.failures.append(f"feedgate exited with status {code}")
    sim.stop()
    if janus is not None:
        janus.stop()
    res.seconds = round(time.monotonic() - started, 1)
    with open(os.path.join(workdir, "result.json"), "w", encoding="utf-8") as f:
        json.dump(res.to_json(), f, indent=1)


def run_impaired(peer: str, how: Impairment, workdir: str, feedgate: Optional[str] = None,
                 sim_extra: Tuple[str, ...] = ()) -> ImpairedResult:
    """One call through `how`; `feedgate` another binary (the figures before)."""
    os.makedirs(workdir, exist_ok=True)
    started = time.monotonic()
    e = FEED
    res = ImpairedResult(peer=peer, impairment=how.describe() + (", answer without RTX" if "--offer-without-rtx" in sim_extra else ""),
                         binary=feedgate or FEEDGATE)
    janus = JanusProcess(workdir).start() if peer == "janus" else None
    sim_args = ["--peer", peer, "--ping-interval", str(PING_INTERVAL_S), "--peer-log", os.path.join(workdir, "peer.log"),
                *sim_extra]
    if janus is not None:
        sim_args += ["--janus-url", janus.url]
    sim = Simulator(sim_args, log_path=os.path.join(workdir, "sim.log")).start()
    bridge = rules = enc = None
    try:
        rtmp_port = free_port()
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, workdir, ("--stats-interval", "2"),
                               binary=feedgate or FEEDGATE)
        if not bridge.wait_for_line(r"RTMP server listening: ", 60):
            res.failures.append("bridge never listened for RTMP (no WebRTC connection)")
            return res
        if peer == "janus":
            sim.wait_for(lambda s: (c := sim.last_call(s)) and c.get("connection_state") == "connected",
                         timeout=45, what="the Janus subscriber connected")
        ports = udp_ports_of(bridge.proc.pid)
        if not ports:
            res.failures.append("the bridge has no UDP socket in the call")
            return res
        rules = RtpRules(bridge.proc.pid, ports)
        with open(os.path.join(workdir, "encoder.log"), "wb") as enc_log:
            enc = subprocess.Popen(encoder_command(e, f"rtmp://127.0.0.1:{rtmp_port}/live/key", workdir),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=enc_log)
        sim.wait_for(lambda s: (c := sim.last_call(s)) and c["video"]["frames_decoded"] > 0, timeout=30,
                     what="the first decoded frame")
        # The stream's packet rate sets the burst period: an observation
        # window, not a synchronisation.
        before = rules.counters()["video"]["packets"]
        time.sleep(BURST_EVERY_S)
        res.burst_period = max(BURST_PACKETS * 2, rules.counters()["video"]["packets"] - before)
        decoded_at_rules = sim.last_call(sim.status())["video"]["frames_decoded"]
        rules.impair(how, res.burst_period)
        udp_before = udp_counters()["RcvbufErrors"]
        rules_at = time.time()
        rss_at_rules = rss_kib(bridge.proc.pid)
        if enc.wait(timeout=e.seconds + 90) != 0:
            res.failures.append(f"encoder exited with status {enc.returncode}")
        alive = bridge.proc.poll() is None
        res.rss_kib = (rss_at_rules, rss_kib(bridge.proc.pid) if alive else 0)
        if not alive:
            res.failures.append(f"feedgate ended during the call (status {bridge.proc.returncode})")
        res.udp_rcvbuf_errors = udp_counters()["RcvbufErrors"] - udp_before
        _settle(sim)
        call = sim.last_call(sim.status())
        v = call["video"]
        res.due = e.frames - held_frames(e.fps) - decoded_at_rules
        res.decoded = v["frames_decoded"] - decoded_at_rules
        res.share = res.decoded / res.due if res.due > 0 else 0.0
        res.freeze_count = v.get("freeze_count")
        res.freezes_s = v.get("total_freezes_duration")
        gaps = [g for g in v.get("frame_gaps", []) if g[0] >= rules_at] if "frame_gaps" in v else None
        if gaps is not None:
            res.longest_gap_s = round(max([g[1] for g in gaps], default=0.0), 3)
            res.gaps_over_limit = sum(1 for g in gaps if g[1] > RECOVERY_LIMIT_S)
        res.nacks_sent = v.get("nack_count")
        res.pli_sent = v.get("pli_count")
        res.retransmitted_received = v.get("retransmitted_packets", v.get("rtx_packets"))
        res.nack_flood_entries = v.get("nack_flood_entries", 0)
        counts = rules.counters()
        res.packets_dropped = counts.get("dropped", {}).get("packets", 0)
        res.video_packets_sent, res.video_bytes_sent = counts["video"]["packets"], counts["video"]["bytes"]
        res.rtx_packets_sent, res.rtx_bytes_sent = counts["rtx"]["packets"], counts["rtx"]["bytes"]
        res.bridge_stats = _bridge_stats_line(bridge)
        with open(os.path.join(workdir, "call.json"), "w", encoding="utf-8") as f:
            json.dump(call, f, indent=1)
        return res
    finally:
        end_call(res, workdir, started, enc, rules, bridge, sim, janus)


# ---- sound under loss ------------------------------------------------------------
# The bridge's Opus RTP loses N % at random (its payload type matched as the
# video's is), and Chromium's getStats tells how much of what it played was
# concealment; once with Opus in-band FEC (Chromium's answer asks for it) and
# once with the answer handed to the bridge without useinbandfec=1.

from matrix import ffmpeg_video_args  # noqa: E402

OPUS_PT = 111
AUDIO_LOSS_SECONDS = 30
# Sound that comes and goes as speech does (tests/data/audio/README.md): over
# a steady tone libopus's voice detection soon finds nothing worth redundancy.
SYLLABLES = "aevalsrc=0.4*sin(2*PI*(220+60*sin(2*PI*0.7*t))*t)*(0.55+0.45*sin(2*PI*4*t)):s=48000"


@dataclass
class AudioLossResult:
    peer: str
    loss_percent: int
    fec: bool
    audio_packets_sent: int = 0     # by the bridge, from the rules on
    audio_packets_dropped: int = 0
    samples: int = 0                # Chromium's totalSamplesReceived, from the rules to the publisher's end
    concealed: int = 0              # its concealedSamples over the same span
    share: float = 0.0              # concealed / samples
    failures: List[str] = field(default_factory=list)
    seconds: float = 0.0

    def to_json(self) -> Dict[str, Any]:
        return asdict(self)

    def row(self) -> str:
        return (f"| {self.peer} | {self.loss_percent} % random loss of the sound | {'on' if self.fec else 'off'} "
                f"| {self.audio_packets_dropped} / {self.audio_packets_sent} | {self.concealed} / {self.samples} "
                f"({self.share:.2%}) |")


AUDIO_TABLE_HEAD = ("| viewer | loss | in-band FEC | audio packets dropped / sent | concealed / played samples |\n"
                    "|---|---|---|---|---|\n")


def _played(call: Dict[str, Any]) -> Tuple[int, int]:
    a = call["audio"]
    return a.get("samples_decoded", 0) + a.get("concealed_samples", 0), a.get("concealed_samples", 0)


def run_audio_loss(peer: str, loss_percent: int, fec: bool, workdir: str) -> AudioLossResult:
    """One call of FEED's picture with the syllables as sound, whose Opus RTP
    loses `loss_percent` from the first decoded frame on."""
    os.makedirs(workdir, exist_ok=True)
    started = time.monotonic()
    res = AudioLossResult(peer=peer, loss_percent=loss_percent, fec=fec)
    sim_args = ["--peer", peer, "--ping-interval", str(PING_INTERVAL_S), "--peer-log", os.path.join(workdir, "peer.log")]
    if not fec:
        sim_args.append("--answer-without-inband-fec")
    sim = Simulator(sim_args, log_path=os.path.join(workdir, "sim.log")).start()
    bridge = rules = enc = None
    try:
        rtmp_port = free_port()
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, workdir)
        if not bridge.wait_for_line(r"RTMP server listening: ", 60):
            res.failures.append("bridge never listened for RTMP (no WebRTC connection)")
            return res
        ports = udp_ports_of(bridge.proc.pid)
        if not ports:
            res.failures.append("the bridge has no UDP socket in the call")
            return res
        rules = RtpRules(bridge.proc.pid, ports)
        frames = AUDIO_LOSS_SECONDS * FEED.fps
        w, h = FEED.size
        cmd = (["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
                "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={FEED.fps}",
                "-f", "lavfi", "-t", str(AUDIO_LOSS_SECONDS), "-i", SYLLABLES, "-frames:v", str(frames)]
               + ffmpeg_video_args(FEED) + ["-c:a", "aac", "-b:a", "128k", "-f", "flv",
                                             f"rtmp://127.0.0.1:{rtmp_port}/live/key"])
        with open(os.path.join(workdir, "encoder.log"), "wb") as enc_log:
            enc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=enc_log)
        sim.wait_for(lambda s: (c := sim.last_call(s)) and c["video"]["frames_decoded"] > 0, timeout=30,
                     what="the first decoded frame")
        played_at_rules, concealed_at_rules = _played(sim.last_call(sim.status()))
        rtp = rules._rtp(OPUS_PT)
        RtpRules._run(f"add counter inet {rules.table} audio\n"
                      f"add rule inet {rules.table} out {rtp} counter name audio\n"
                      f"add rule inet {rules.table} out {rtp} numgen random mod 100 < {loss_percent} counter drop\n")
        if enc.wait(timeout=AUDIO_LOSS_SECONDS + 90) != 0:
            res.failures.append(f"encoder exited with status {enc.returncode}")
        # Read as the publisher ends: after its last packet Chromium plays
        # concealment of its own.
        played, concealed = _played(sim.last_call(sim.status()))
        res.samples, res.concealed = played - played_at_rules, concealed - concealed_at_rules
        res.share = res.concealed / res.samples if res.samples > 0 else 0.0
        counts = rules.counters()
        res.audio_packets_sent = counts.get("audio", {}).get("packets", 0)
        res.audio_packets_dropped = counts.get("dropped", {}).get("packets", 0)
        if bridge.proc.poll() is not None:
            res.failures.append(f"feedgate ended during the call (status {bridge.proc.returncode})")
        return res
    finally:
        end_call(res, workdir, started, enc, rules, bridge, sim)
