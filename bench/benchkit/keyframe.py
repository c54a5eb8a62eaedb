"""Key frames on request while the feed is forwarded (bench/keyframe).

Feeds without B-frames and with the encoders' default key-frame interval
(x264 -g 250: 8.3 s at 30 fps, 4.2 s at 60 fps) go to three
feedgate_ingest_process consumers at once, each with its own publisher
(benchkit.publisher, real time) and UDP sink:
  never  --video-reencode never: the pass-through path; requests are ignored
  cold   --video-reencode auto: the kept units are decoded when asked
  warm   --video-reencode auto --key-frames warm: a decoder runs all along
After the warm-up, a window without requests (the idle CPU of each); then
every consumer is sent the same picture-loss requests on standard input
("pli 1"), one every `period` seconds on average, each at a random
point of the encoder's key-frame interval. Latency = arrival of the last RTP
packet (marker bit) of the first IDR access unit after the request at the
sink, minus the time the request was written; IDRs at the encoder's own
key-frame positions (every 250 frames by RTP timestamp) do not count, nor do
requests the encoder's key frame answered first. CPU seconds per minute from
/proc over the window; the cost of one key frame = (cold - never) CPU over
the window / key frames made.
The storm: 100 requests a second ("pli 1" every 10 ms) for the window, to
cold only: key frames made per second.
"""

import os
import random
import socket
import subprocess
import threading
import time
from typing import Dict, List, Optional

from benchkit import procstat, stats

PYTHON = "/usr/bin/python3"
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# width, height, frames per second, bits per second
FEEDS = {"720p30": (1280, 720, 30, 4_000_000), "1080p60": (1920, 1080, 60, 8_000_000)}
GOP = 250
CONSUMERS = {"never": ["--video-reencode", "never"], "cold": ["--video-reencode", "auto"],
             "warm": ["--video-reencode", "auto", "--key-frames", "warm"]}


def feed_file(name: str, cache: str, seconds: int = 60) -> str:
    w, h, fps, rate = FEEDS[name]
    path = os.path.join(cache, f"{name}-g{GOP}-{rate // 1000}k-{seconds}s.flv")
    if os.path.exists(path):
        return path
    os.makedirs(cache, exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={w}x{h}:rate={fps},noise=alls=10:allf=t+u", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p",
                    "-bf", "0", "-g", str(GOP), "-keyint_min", str(GOP), "-sc_threshold", "0",
                    "-b:v", str(rate), "-maxrate", str(rate), "-bufsize", str(rate), "-an", "-f", "flv",
                    path + ".part.flv"], check=True, stdin=subprocess.DEVNULL)
    os.replace(path + ".part.flv", path)
    return path


def is_idr(payload: bytes) -> bool:
    if not payload:
        return False
    t = payload[0] & 0x1F
    if t == 5:
        return True
    if t == 28:
        return len(payload) > 1 and payload[1] & 0x1F == 5
    if t == 24:
        at = 1
        while at + 2 < len(payload):
            n = payload[at] << 8 | payload[at + 1]
            if payload[at + 2] & 0x1F == 5:
                return True
            at += 2 + n
    return False


class Sink:
    """Counts access units; records (arrival, RTP timestamp) of each IDR's last packet."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.idrs: List[tuple] = []
        self.first_ts: Optional[int] = None
        self.units = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        idr_ts = None
        while not self.stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            now = time.time()
            if len(data) < 13:
                continue
            ts = int.from_bytes(data[4:8], "big")
            if self.first_ts is None:
                self.first_ts = ts
            if is_idr(data[12:]):
                idr_ts = ts
            if data[1] & 0x80:
                self.units += 1
                if idr_ts == ts:
                    self.idrs.append((now, ts))
                idr_ts = None

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def cpu_s(pid: int) -> float:
    s = procstat.sample(pid)
    return s.cpu_s if s else 0.0


def start(ingest: str, args: List[str], sink: Sink, feed: str, seconds: int, tag: int):
    p = subprocess.Popen([ingest, "--delay", "0", "--udp", f"127.0.0.1:{sink.port}", "--max-seconds",
                          str(seconds + 60)] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, bufsize=1)
    port = int(p.stdout.readline().split()[1])
    pub = subprocess.Popen([PYTHON, "-m", "benchkit.publisher", "--feed", feed, "--seconds", str(seconds), "--tag",
                            str(tag), "--rtmp", f"rtmp://127.0.0.1:{port}/live/key"],
                           env=dict(os.environ, PYTHONPATH=BENCH_DIR), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    return p, pub


def stop(procs):
    for p, pub in procs:
        pub.wait(timeout=120)
    for p, _ in procs:
        try:
            p.stdin.close()
        except OSError:
            pass
        p.terminate()
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()


def encoders_position(sink: Sink, ts: int, fps: int) -> bool:
    """Whether the unit at RTP timestamp `ts` is one of the encoder's key frames
    (RTMP's millisecond times put frames a tick or so off the 90 kHz grid)."""
    frame = round(((ts - sink.first_ts) & 0xFFFFFFFF) * fps / 90000.0)
    return frame % GOP == 0


def answers(sink: Sink, requests: List[float], fps: int) -> Dict[str, object]:
    """Per request, ms to the first IDR after it; None when the encoder's came first."""
    made, latencies, encoders = [], [], 0
    for t, ts in sink.idrs:
        made.append((t, not encoders_position(sink, ts, fps)))
    for r in requests:
        after = [(t, ours) for t, ours in made if t > r]
        if not after:
            continue
        t, ours = after[0]
        if ours:
            latencies.append((t - r) * 1000.0)
        else:
            encoders += 1
    return {"latency_ms": stats.summary(latencies), "answered_by_encoder": encoders,
            "made": sum(1 for _, ours in made if ours)}


def measure(name: str, build_dir: str, seconds: int = 40, warmup: float = 5.0, period: float = 2.0,
            storm: bool = True, idle: float = 10.0) -> Dict[str, object]:
    w, h, fps, rate = FEEDS[name]
    feed = feed_file(name, os.path.join(build_dir, "bench-media"))
    ingest = os.path.join(build_dir, "bench", "feedgate", "feedgate_ingest_process")
    sinks = {k: Sink() for k in CONSUMERS}
    procs = {}
    rng = random.Random(1)
    requests: List[float] = []
    try:
        for i, (k, args) in enumerate(CONSUMERS.items()):
            procs[k] = start(ingest, args, sinks[k], feed, seconds, i + 1)
        time.sleep(warmup)
        # First a window without requests: what each costs while nobody asks.
        idle0 = {k: cpu_s(p.pid) for k, (p, _) in procs.items()}
        i0 = time.monotonic()
        time.sleep(idle)
        idle_span = time.monotonic() - i0
        cpu0 = {k: cpu_s(p.pid) for k, (p, _) in procs.items()}
        t0 = time.monotonic()
        end = t0 + seconds - warmup - idle - 3
        while time.monotonic() + period < end:
            time.sleep(period * (0.5 + rng.random()))
            requests.append(time.time())
            for p, _ in procs.values():
                p.stdin.write("pli 1\n")
                p.stdin.flush()
        time.sleep(max(0.0, end - time.monotonic()))
        span = time.monotonic() - t0
        cpu1 = {k: cpu_s(p.pid) for k, (p, _) in procs.items()}
    finally:
        stop(procs.values())
        for s in sinks.values():
            s.close()
    row: Dict[str, object] = {"window_s": round(span, 1), "requests": len(requests)}
    cpu = {k: cpu1[k] - cpu0[k] for k in procs}
    row["cpu_s_per_min"] = {k: round(cpu[k] * 60.0 / span, 2) for k in procs}
    row["idle_cpu_s_per_min"] = {k: round((cpu0[k] - idle0[k]) * 60.0 / idle_span, 2) for k in procs}
    for k in ("cold", "warm"):
        row[k] = answers(sinks[k], requests, fps)
    made = row["cold"]["made"]
    row["cold_cpu_ms_per_key_frame"] = round((cpu["cold"] - cpu["never"]) * 1000.0 / made, 1) if made else None
    row["never_idrs_not_encoders"] = answers(sinks["never"], requests, fps)["made"]
    if storm:
        row["storm"] = measure_storm(ingest, feed, fps, min(seconds, 20))
    return row


def measure_storm(ingest: str, feed: str, fps: int, seconds: int) -> Dict[str, object]:
    sink = Sink()
    procs = [start(ingest, CONSUMERS["cold"], sink, feed, seconds, 9)]
    p = procs[0][0]
    sent = 0
    try:
        time.sleep(3.0)
        t0 = time.time()
        while time.time() - t0 < seconds - 6:
            p.stdin.write("pli 1\n")
            p.stdin.flush()
            sent += 1
            time.sleep(0.01)
        span = time.time() - t0
        time.sleep(1.0)
    finally:
        stop(procs)
        sink.close()
    ours = [t for t, ts in sink.idrs if t >= t0 and not encoders_position(sink, ts, fps)]
    gaps = [b - a for a, b in zip(ours, ours[1:])]
    return {"requests": sent, "seconds": round(span, 1), "requests_per_s": round(sent / span, 1),
            "key_frames_made": len(ours), "per_s": round(len(ours) / span, 2),
            "min_gap_s": round(min(gaps), 3) if gaps else None}


def markdown(rows: Dict[str, Dict[str, object]]) -> List[str]:
    lines = ["| feed (-g 250, no B-frames) | requests | cold: PLI to key frame p50 / p95 / max ms | "
             "warm: p50 / p95 / max ms | CPU s per minute without requests never / cold / warm | "
             "with requests | cold: CPU ms per key frame | storm: requests/s, key frames/s |",
             "|---|---|---|---|---|---|---|---|"]
    for feed, r in rows.items():
        c, wm = r["cold"]["latency_ms"], r["warm"]["latency_ms"]
        cpu = r["cpu_s_per_min"]
        st = r.get("storm", {})
        ic = r["idle_cpu_s_per_min"]
        lines.append(f"| {feed} | {r['requests']} | {c['p50']} / {c['p95']} / {c['max']} | "
                     f"{wm['p50']} / {wm['p95']} / {wm['max']} | {ic['never']} / {ic['cold']} / {ic['warm']} | "
                     f"{cpu['never']} / {cpu['cold']} / {cpu['warm']} | {r['cold_cpu_ms_per_key_frame']} | "
                     f"{st.get('requests_per_s')}, {st.get('per_s')} |")
    return lines
