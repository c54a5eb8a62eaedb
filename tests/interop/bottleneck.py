"""A viewer with less bandwidth than the feed, in the impaired-network
stage: the feed of impaired.py (640x360 at 30 fps, 800 kbit/s) through a
path narrower than it, from the start of the call.

- nftables: the bridge's video and RTX leave through a policer
  (RtpRules.bottleneck) at a share of the feed's bitrate, counted in IP
  bytes; for one case it is lifted mid-call (RtpRules.lift).
- Janus: nothing on the wire, the VideoRoom's `bitrate` cap, which Janus
  sends the bridge as REMB.

Figures count over the feed's time, known from when the encoder ended
(ffmpeg -re writes its last frame just before it exits) less its length,
plus the bridge's jitter delay: frames decoded by Chromium over the last
MEASURED_LAST_S (its framesDecoded at each 0.5 s stats sample, interpolated
at the window's start; due = those seconds' frames less those the bridge
still holds at the end), Chromium's totalFreezesDuration after the first
FREEZES_AFTER_S, and the bridge's send rate over the same last seconds from
the rules' counters, sampled every SAMPLE_EVERY_S. The viewer's own playout
delay (tens of ms) is not taken off: a frame or two more may count as
decoded in the window than were published in it.
"""

import json
import os
import re
import subprocess
import threading
import time
from dataclasses import asdict, dataclass, field, replace
from typing import Any, Dict, List, Optional, Sequence, Tuple

from impaired import FEED, PING_INTERVAL_S, RtpRules, _bridge_stats_line, end_call, udp_ports_of
from matrix import (FEEDGATE, JITTER_DELAY_S, BridgeProcess, JanusProcess, Simulator, encoder_command, free_port,
                    held_frames, _settle)

# The bridge's line for each switch.
PASS_THROUGH_LINE = r"Video: the meeting's estimate \d+ kbit/s has stayed above the feed's \d+ kbit/s: forwarding"
REENCODE_LINE = r"Video: the meeting's estimate \d+ kbit/s stayed below the feed's \d+ kbit/s: re-encoding at"
# Under --video-reencode never, the one line instead (at most once a minute).
NEVER_LINE = (r"the meeting's estimate \d+ kbit/s is below the feed's \d+ kbit/s: viewers will lose frames; "
              r"lower the encoder's bitrate or allow re-encoding$")

MEASURED_LAST_S = 12
FREEZES_AFTER_S = 4
SAMPLE_EVERY_S = 0.5
# After the lift: the pass-through line within this long, and around it
# (from 1 s before to 2 s after) every frame decoded, give or take the
# interpolation between stats samples at each end.
BACK_WITHIN_S = 15
SWITCH_WINDOW_S = (1.0, 2.0)
SWITCH_SLACK_FRAMES = 2
# Chromium's freeze: a pause over max(3 frame intervals, one plus 150 ms).
FREEZE_PAUSE_S = max(3 / FEED.fps, 1 / FEED.fps + 0.150)


@dataclass(frozen=True)
class Path:
    name: str
    share: float  # of the feed's bitrate
    janus_cap: bool = False  # Janus's room cap instead of the policer
    lift_at_s: Optional[float] = None  # after the encoder started
    seconds: int = FEED.seconds
    never: bool = False  # the bridge with --video-reencode never: only its warning is checked

    @property
    def bps(self) -> int:
        return round(FEED.kbps * 1000 * self.share)

    def describe(self) -> str:
        what = (f"Janus room cap {self.bps // 1000} kbit/s" if self.janus_cap else
                f"policer {self.bps // 1000} kbit/s")
        what += f" ({self.share:.0%} of the feed)"
        if self.lift_at_s is not None:
            what += f", lifted at {self.lift_at_s:g} s of {self.seconds} s"
        if self.never:
            what += ", --video-reencode never"
        return what


class CounterSamples:
    """The rules' counters every SAMPLE_EVERY_S: (wall clock, video and RTX
    bytes out of the bridge, bytes the policer dropped, packets it dropped)."""

    def __init__(self, rules: RtpRules):
        self.rules = rules
        self.samples: List[Tuple[float, int, int, int]] = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _take(self) -> None:
        c = self.rules.counters()
        throttled = c.get("throttled", {"bytes": 0, "packets": 0})
        self.samples.append((time.time(), c["video"]["bytes"] + c["rtx"]["bytes"], throttled["bytes"],
                             throttled["packets"]))

    def _run(self) -> None:
        while True:
            self._take()
            if self._stop.wait(SAMPLE_EVERY_S):
                return

    def stop(self) -> None:
        if self._stop.is_set():
            return
        self._stop.set()
        self._thread.join()
        self._take()

    def rate_kbps(self, start: float, end: float) -> Optional[float]:
        """What the bridge sent between the first sample at or after `start`
        and the last at or before `end`."""
        inside = [s for s in self.samples if start <= s[0] <= end]
        if len(inside) < 2 or inside[-1][0] - inside[0][0] < 1.0:
            return None
        return (inside[-1][1] - inside[0][1]) * 8 / 1000 / (inside[-1][0] - inside[0][0])


class LineClock:
    """Each line of the bridge's log with the wall-clock time it was read."""

    def __init__(self, bridge: BridgeProcess):
        self.bridge = bridge
        self.stamped: List[Tuple[float, str]] = []
        self._thread = threading.Thread(target=self._follow, daemon=True)
        self._thread.start()

    def _follow(self) -> None:
        i = 0
        with self.bridge.cond:
            while True:
                while i < len(self.bridge.lines):
                    line = self.bridge.lines[i]
                    i += 1
                    if line == "":  # the reader's end marker
                        return
                    self.stamped.append((time.time(), line))
                self.bridge.cond.wait()

    def first(self, pattern: str, after: float) -> Optional[Tuple[float, str]]:
        rx = re.compile(pattern)
        with self.bridge.cond:
            return next(((t, l) for t, l in self.stamped if t >= after and rx.search(l)), None)


def _interpolated(history: Sequence[Sequence[float]], t: float, column: int) -> Optional[float]:
    before = [h for h in history if h[0] <= t]
    after = [h for h in history if h[0] >= t]
    if not before or not after:
        return None
    a, b = before[-1], after[0]
    if b[0] == a[0]:
        return float(a[column])
    return a[column] + (b[column] - a[column]) * (t - a[0]) / (b[0] - a[0])


def _stepped(history: Sequence[Sequence[float]], t: float, column: int) -> Optional[float]:
    before = [h for h in history if h[0] <= t]
    return float(before[-1][column]) if before else None


def _longest_pause(gaps: Sequence[Sequence[float]], start: float, end: float) -> float:
    """The longest pause between presented frames that overlaps [start, end]."""
    return round(max([g[1] for g in gaps if g[0] <= end and g[0] + g[1] >= start], default=0.0), 3)


def _frozen_within(gaps: Sequence[Sequence[float]], start: float, end: float) -> float:
    """The time within [start, end] inside pauses long enough to be freezes."""
    return round(sum(max(0.0, min(g[0] + g[1], end) - max(g[0], start))
                     for g in gaps if g[1] > FREEZE_PAUSE_S), 3)


def _pause_going_on(video: Dict[str, Any], since: float, last_sent: float) -> Optional[List[float]]:
    """The pause still going on when the bridge sent its last frame, if one
    is (Chromium counts a freeze, and the page a gap, only once the next
    frame is shown)."""
    shown = video.get("last_presented_at") or since
    return [shown, last_sent - shown] if last_sent - shown > FREEZE_PAUSE_S else None


@dataclass
class BottleneckResult:
    peer: str
    path: str
    binary: str
    limit_kbps: float
    due: int = 0  # over the last MEASURED_LAST_S
    decoded: int = 0
    share: float = 0.0
    # The time after the first FREEZES_AFTER_S spent in pauses Chromium counts
    # as freezes (a pause begun before it, only its part after).
    freezes_s: Optional[float] = None
    chromium_freezes_s: Optional[float] = None  # Chromium's own total of the freezes that ended after it
    freeze_count: Optional[int] = None  # the whole call
    longest_pause_s: Optional[float] = None  # after the first FREEZES_AFTER_S
    nacks_sent: Optional[int] = None
    pli_sent: Optional[int] = None
    send_kbps: Optional[float] = None  # video and RTX, IP bytes, over the last MEASURED_LAST_S
    dropped_packets: int = 0  # by the policer
    dropped_kbytes: float = 0.0
    reencode_after_s: Optional[float] = None  # the first re-encoding line, after the encoder started
    reencode_line: str = ""
    never_lines: List[str] = field(default_factory=list)  # the warning under never
    lifted_at_s: Optional[float] = None
    pass_through_after_lift_s: Optional[float] = None
    pass_through_line: str = ""
    switch_due: Optional[int] = None  # around the pass-through line
    switch_decoded: Optional[float] = None
    switch_longest_pause_s: Optional[float] = None
    feed_start_vs_publisher_line_s: Optional[float] = None
    send_kbps_every_2s: List[Optional[int]] = field(default_factory=list)  # from the encoder's start
    bridge_stats: str = ""
    failures: List[str] = field(default_factory=list)
    seconds: float = 0.0

    def to_json(self) -> Dict[str, Any]:
        return asdict(self)

    def row(self) -> str:
        def fmt(v, pattern="{}"):
            return "-" if v is None else pattern.format(v)
        back = "-" if self.lifted_at_s is None else (
            f"{fmt(self.pass_through_after_lift_s, '{:.1f} s')}; {fmt(self.switch_decoded, '{:.0f}')} / "
            f"{fmt(self.switch_due)} frames around it")
        return (f"| {self.peer} | {self.path} | {self.decoded} / {self.due} ({self.share:.1%}) "
                f"| {fmt(self.freezes_s, '{:.2f}')} s | {fmt(self.longest_pause_s, '{:.3f}')} s "
                f"| {fmt(self.nacks_sent)} | {fmt(self.pli_sent)} | {fmt(self.send_kbps, '{:.0f}')} / {self.limit_kbps:.0f} "
                f"| {self.dropped_packets} | {fmt(self.reencode_after_s, '{:.1f} s')} | {back} |")


TABLE_HEAD = (f"| viewer | path | decoded / due, last {MEASURED_LAST_S} s | freezes after {FREEZES_AFTER_S} s "
              f"| longest pause after {FREEZES_AFTER_S} s | NACKs sent | PLI sent "
              f"| bridge's video + RTX, last {MEASURED_LAST_S} s / limit, kbit/s | packets the policer dropped "
              "| re-encoding line after | pass-through after the lift |\n"
              "|---|---|---|---|---|---|---|---|---|---|---|\n")


def verdicts(r: BottleneckResult, path: Path, min_share: Optional[float],
             max_freezes_s: Optional[float]) -> List[str]:
    """What the case fails on, every failure at once."""
    out = list(r.failures)
    if path.never:
        if len(r.never_lines) != 1:
            out.append(f"{len(r.never_lines)} lines matching {NEVER_LINE!r} (one expected in the call)")
        if r.reencode_line:
            out.append(f"re-encoded under never: {r.reencode_line}")
        return out
    if path.lift_at_s is not None:
        if r.pass_through_after_lift_s is None or r.pass_through_after_lift_s > BACK_WITHIN_S:
            seen = "none" if r.pass_through_after_lift_s is None else f"after {r.pass_through_after_lift_s} s"
            out.append(f"no line matching {PASS_THROUGH_LINE!r} within {BACK_WITHIN_S} s of the lift ({seen})")
        elif r.switch_decoded is None:
            out.append("the pass-through line came too late in the feed to count the frames around it")
        elif r.switch_decoded < r.switch_due - SWITCH_SLACK_FRAMES:
            out.append(f"decoded {r.switch_decoded:.0f} of {r.switch_due} frames around the switch "
                       f"(longest pause {r.switch_longest_pause_s} s)")
        return out
    if min_share is not None and r.share < min_share:
        out.append(f"decoded {r.decoded} of {r.due} due in the last {MEASURED_LAST_S} s ({r.share:.1%})")
    if r.send_kbps is None:
        out.append(f"no send rate over the last {MEASURED_LAST_S} s (too few counter samples)")
    elif r.send_kbps > r.limit_kbps:
        out.append(f"the bridge sent {r.send_kbps:.0f} kbit/s of video and RTX in the last {MEASURED_LAST_S} s, "
                   f"over the path's {r.limit_kbps:.0f}")
    if max_freezes_s is not None and (r.freezes_s is None or r.freezes_s > max_freezes_s):
        out.append(f"froze {r.freezes_s} s after the first {FREEZES_AFTER_S} s")
    return out


def run_bottleneck(peer: str, path: Path, workdir: str, feedgate: Optional[str] = None) -> BottleneckResult:
    os.makedirs(workdir, exist_ok=True)
    started = time.monotonic()
    e = replace(FEED, seconds=path.seconds)
    res = BottleneckResult(peer=peer, path=path.describe(), binary=feedgate or FEEDGATE, limit_kbps=path.bps / 1000)
    janus = JanusProcess(workdir).start() if peer == "janus" else None
    sim_args = ["--peer", peer, "--ping-interval", str(PING_INTERVAL_S), "--peer-log", os.path.join(workdir, "peer.log")]
    if janus is not None:
        sim_args += ["--janus-url", janus.url]
        if path.janus_cap:
            sim_args += ["--janus-bitrate", str(path.bps)]
    sim = Simulator(sim_args, log_path=os.path.join(workdir, "sim.log")).start()
    bridge = rules = enc = samples = None
    try:
        rtmp_port = free_port()
        args = ("--stats-interval", "2") + (("--video-reencode", "never") if path.never else ())
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, workdir, args,
                               binary=feedgate or FEEDGATE)
        clock = LineClock(bridge)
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
        if not path.janus_cap:
            rules.bottleneck(path.bps // 8)
        samples = CounterSamples(rules)
        with open(os.path.join(workdir, "encoder.log"), "wb") as enc_log:
            enc = subprocess.Popen(encoder_command(e, f"rtmp://127.0.0.1:{rtmp_port}/live/key", workdir),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=enc_log)
        enc_started = time.time()
        lifted_at = None
        if path.lift_at_s is not None:
            try:
                enc.wait(timeout=path.lift_at_s)
                res.failures.append(f"the encoder ended before the lift (status {enc.returncode})")
            except subprocess.TimeoutExpired:
                rules.lift()
                lifted_at = time.time()
                res.lifted_at_s = round(lifted_at - enc_started, 2)
        if enc.wait(timeout=e.seconds + 90) != 0:
            res.failures.append(f"encoder exited with status {enc.returncode}")
        enc_ended = time.time()
        if bridge.proc.poll() is not None:
            res.failures.append(f"feedgate ended during the call (status {bridge.proc.returncode})")
        _settle(sim)
        samples.stop()
        call = sim.last_call(sim.status())
        v = call["video"]
        history = v.get("history", [])

        # The feed's time in the viewer's clock (see the module comment).
        feed_start = enc_ended - e.seconds + JITTER_DELAY_S
        feed_end = enc_ended + JITTER_DELAY_S
        window = feed_end - MEASURED_LAST_S
        res.due = MEASURED_LAST_S * e.fps - held_frames(e.fps)
        decoded_before = _interpolated(history, window, 1)
        if decoded_before is None:
            res.failures.append("no stats sample around the start of the measured window")
        else:
            res.decoded = round(v["frames_decoded"] - decoded_before)
            res.share = res.decoded / res.due
        frozen_before = _stepped(history, feed_start + FREEZES_AFTER_S, 2)
        still = _pause_going_on(v, feed_start, enc_ended)
        gaps = v.get("frame_gaps", []) + ([still] if still else [])
        if v.get("total_freezes_duration") is not None:
            going_on = max(enc_ended - max(still[0], feed_start + FREEZES_AFTER_S), 0.0) if still else 0.0
            res.chromium_freezes_s = round(v["total_freezes_duration"] - (frozen_before or 0.0) + going_on, 3)
        if "frame_gaps" in v:
            res.freezes_s = _frozen_within(gaps, feed_start + FREEZES_AFTER_S, feed_end)
        res.freeze_count = v.get("freeze_count")
        res.longest_pause_s = _longest_pause(gaps, feed_start + FREEZES_AFTER_S, feed_end)
        res.nacks_sent = v.get("nack_count")
        res.pli_sent = v.get("pli_count")
        res.send_kbps = samples.rate_kbps(window, feed_end)
        res.send_kbps_every_2s = [round(k) if (k := samples.rate_kbps(t, t + 2.01)) is not None else None
                                  for t in (enc_started + i for i in range(0, int(feed_end - enc_started), 2))]
        last = samples.samples[-1]
        res.dropped_kbytes, res.dropped_packets = round(last[2] / 1000, 1), last[3]

        publisher = clock.first(r"Publisher: ", enc_started)
        if publisher is not None:  # a check of the feed's time: when the bridge saw its first frame
            res.feed_start_vs_publisher_line_s = round(feed_start - JITTER_DELAY_S - publisher[0], 3)
        res.never_lines = [line for line in bridge.lines if re.search(NEVER_LINE, line)]
        reencode = clock.first(REENCODE_LINE, enc_started)
        if reencode is not None:
            res.reencode_after_s = round(reencode[0] - enc_started, 2)
            res.reencode_line = reencode[1]
        if lifted_at is not None:
            back = clock.first(PASS_THROUGH_LINE, lifted_at)
            if back is not None:
                res.pass_through_after_lift_s = round(back[0] - lifted_at, 2)
                res.pass_through_line = back[1]
                lo, hi = back[0] - SWITCH_WINDOW_S[0], back[0] + SWITCH_WINDOW_S[1]
                res.switch_due = round(sum(SWITCH_WINDOW_S) * e.fps)
                if hi <= feed_end:
                    a, b = _interpolated(history, lo, 1), _interpolated(history, hi, 1)
                    if a is not None and b is not None:
                        res.switch_decoded = round(b - a, 1)
                res.switch_longest_pause_s = _longest_pause(gaps, lo, hi)
        res.bridge_stats = _bridge_stats_line(bridge)
        with open(os.path.join(workdir, "call.json"), "w", encoding="utf-8") as f:
            json.dump(call, f, indent=1)
        return res
    finally:
        if samples is not None:
            samples.stop()
        end_call(res, workdir, started, enc, rules, bridge, sim, janus)
