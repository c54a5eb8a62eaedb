"""The cost of --video-reencode auto on a feed with B-frames, beside ffmpeg
doing the same job on the same file at the same time (bench/reencode and the
reencode section of bench/run).

Four consumers get the same file from four publishers started together
(benchkit.publisher, real time, a send-time SEI in every access unit):
  auto       feedgate_ingest_process --video-reencode auto --delay 0 --udp ...
  never      feedgate_ingest_process --video-reencode never --delay 0 --udp ...
             (the feed forwarded as it is: the pass-through path)
  ffmpeg     ffmpeg -listen 1 -i rtmp://... -c:v libx264 -preset veryfast
             -tune zerolatency -bf 0 -b:v <feed rate> -f rtp rtp://...
             (x264's own thread count)
  ffmpeg_4t  the same with -threads 4: x264 with four slice threads, as the
             bridge runs it
CPU seconds per minute from /proc over the measured window, and CPU
milliseconds per access unit sent in that window (RTP packets with the
marker bit at each consumer's UDP sink): a consumer that falls behind real
time does less work per minute, so the per-unit figure is the fair ratio.
Latency per access unit = arrival of its send-time SEI at our UDP sink minus
the send time (the re-encoder carries user-data SEI with its picture), for
auto and never; "added" is auto's minus never's percentile. With B-frames a
picture is sent before the ones shown ahead of it, and any decoder holds it
back until they are in; "presentation" latency takes off each re-encoded
picture's composition offset (from its RTP timestamp, which follows
presentation time), i.e. it counts from the picture's place in presentation
order.
"""

import json
import os
import socket
import subprocess
import threading
import time
from typing import Dict, List, Optional

from benchkit import procstat, sei

PYTHON = "/usr/bin/python3"
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
# width, height, frames per second, bits per second
FEEDS = {"720p30": (1280, 720, 30, 4_000_000), "1080p60": (1920, 1080, 60, 8_000_000)}
CONSUMERS = ("auto", "never", "ffmpeg", "ffmpeg_4t")


def feed_file(name: str, cache: str, seconds: int = 40) -> str:
    """x264 veryfast with 3 B-frames and a key frame every 2 s, made once."""
    w, h, fps, rate = FEEDS[name]
    path = os.path.join(cache, f"{name}-bframes-{rate // 1000}k-{seconds}s.flv")
    if os.path.exists(path):
        return path
    os.makedirs(cache, exist_ok=True)
    gop = 2 * fps
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={w}x{h}:rate={fps},noise=alls=10:allf=t+u", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p",
                    "-bf", "3", "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
                    "-b:v", str(rate), "-maxrate", str(rate), "-bufsize", str(rate), "-an", "-f", "flv",
                    path + ".part.flv"], check=True, stdin=subprocess.DEVNULL)
    os.replace(path + ".part.flv", path)
    return path


def free_port(kind=socket.SOCK_STREAM) -> int:
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Sink:
    """A UDP socket that counts access units and records, per send-time SEI
    found in a datagram, the arrival minus the send time in milliseconds."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.latencies = []  # (send time s, latency ms, RTP timestamp minus media time in ticks)
        self.units = 0  # packets with the marker bit: access units
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        prefix = sei.SEND_TIME_UUID_PREFIX
        while not self.stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            now = time.time()
            if len(data) > 1 and data[1] & 0x80:
                self.units += 1
            i = data.find(prefix)
            if i < 0 or i + 16 + 8 > len(data):
                continue
            raw = data[i + 16:i + 16 + 20].replace(b"\x00\x00\x03", b"\x00\x00")[:12]  # undo emulation prevention
            micros = int.from_bytes(raw[:8], "big")
            media_ms = int.from_bytes(raw[8:12], "big")
            rtp_ts = int.from_bytes(data[4:8], "big")
            shift = (rtp_ts - media_ms * 90) & 0xFFFFFFFF  # RTP ticks, modulo 2^32
            self.latencies.append((micros / 1e6, (now - micros / 1e6) * 1000.0, shift))

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()


def pct(values, p):
    if not values:
        return None
    v = sorted(values)
    return round(v[min(len(v) - 1, int(p / 100.0 * len(v)))], 1)


def cpu_s(pid: int) -> float:
    s = procstat.sample(pid)
    return s.cpu_s if s else 0.0


def latency_row(latencies, since: float) -> Dict[str, object]:
    kept = [(l, c) for t, l, c in latencies if t >= since]
    vals = [l for l, _ in kept]
    row: Dict[str, object] = {"n": len(vals), "p50": pct(vals, 50), "p99": pct(vals, 99), "max": pct(vals, 100)}
    if kept:
        # The re-encoded units are timed by presentation time, so the RTP
        # timestamp minus the unit's decoding time is its composition offset
        # (plus a constant): a picture shown later than it was sent is not
        # late by that much. Latency against the picture's place in
        # presentation order:
        ref = kept[0][1]
        rel = [(((c - ref + (1 << 31)) & 0xFFFFFFFF) - (1 << 31)) / 90.0 for _, c in kept]
        base = min(rel)
        shown = [l - (r - base) for (l, _), r in zip(kept, rel)]
        row.update({"presentation_p50": pct(shown, 50), "presentation_p99": pct(shown, 99)})
    return row


def consumer_commands(ingest: str, rate: int, sinks: Dict[str, Sink]) -> Dict[str, List[str]]:
    cmds = {}
    for mode in ("auto", "never"):
        cmds[mode] = [ingest, "--delay", "0", "--video-reencode", mode, "--udp", f"127.0.0.1:{sinks[mode].port}"]
    for name, threads in (("ffmpeg", []), ("ffmpeg_4t", ["-threads", "4"])):
        if name not in sinks:
            continue
        cmds[name] = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-listen", "1", "-i",
                      "rtmp://127.0.0.1:{port}/live/key", "-an", "-c:v", "libx264", "-preset", "veryfast",
                      "-tune", "zerolatency", "-bf", "0", "-b:v", str(rate), "-maxrate", str(rate),
                      "-bufsize", str(rate)] + threads + ["-f", "rtp", f"rtp://127.0.0.1:{sinks[name].port}"]
    return cmds


def measure(name: str, build_dir: str, seconds: int = 30, warmup: float = 5.0,
            dump: Optional[str] = None, with_ffmpeg: bool = True) -> Dict[str, object]:
    """with_ffmpeg=False runs auto and never alone: the latency of the
    re-encoder without three other x264 instances' slice threads beside it."""
    consumers = CONSUMERS if with_ffmpeg else ("auto", "never")
    w, h, fps, rate = FEEDS[name]
    path = feed_file(name, os.path.join(build_dir, "bench-media"))
    ingest = os.path.join(build_dir, "bench", "feedgate", "feedgate_ingest_process")
    env = dict(os.environ, PYTHONPATH=BENCH_DIR)
    sinks = {k: Sink() for k in consumers}
    cmds = consumer_commands(ingest, rate, sinks)
    procs, ports = {}, {}
    try:
        for k in ("auto", "never"):
            p = subprocess.Popen(cmds[k] + ["--max-seconds", str(seconds + 60)], stdout=subprocess.PIPE,
                                 stderr=subprocess.DEVNULL, text=True)
            procs[k] = p
            ports[k] = int(p.stdout.readline().split()[1])
        for k in consumers[2:]:
            ports[k] = free_port()
            procs[k] = subprocess.Popen([a.replace("{port}", str(ports[k])) for a in cmds[k]],
                                        stdin=subprocess.DEVNULL)
        time.sleep(1.0)  # ffmpeg's -listen sockets
        pubs = [subprocess.Popen([PYTHON, "-m", "benchkit.publisher", "--feed", path, "--seconds", str(seconds),
                                  "--tag", str(i + 1), "--rtmp", f"rtmp://127.0.0.1:{ports[k]}/live/key"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                for i, k in enumerate(consumers)]
        started = time.time()
        time.sleep(warmup)
        cpu0 = {k: cpu_s(p.pid) for k, p in procs.items()}
        units0 = {k: s.units for k, s in sinks.items()}
        t0 = time.monotonic()
        time.sleep(seconds - warmup - 2)
        span = time.monotonic() - t0
        cpu1 = {k: cpu_s(p.pid) for k, p in procs.items()}
        units1 = {k: s.units for k, s in sinks.items()}
        for p in pubs:
            p.wait(timeout=seconds + 60)
        time.sleep(1.0)
    finally:
        for p in procs.values():
            p.terminate()
        for p in procs.values():
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for s in sinks.values():
            s.close()
    cpu = {k: cpu1[k] - cpu0[k] for k in procs}
    window_units = {k: units1[k] - units0[k] for k in procs}
    per_unit = {k: round(cpu[k] * 1000.0 / window_units[k], 2) if window_units[k] else None for k in procs}
    row: Dict[str, object] = {
        "seconds": seconds, "window_s": round(span, 1),
        "cpu_s_per_min": {k: round(cpu[k] * 60.0 / span, 2) for k in procs},
        "units_in_window": window_units, "units_expected_in_window": round(span * fps),
        "cpu_ms_per_unit": per_unit,
        "units_out": {k: s.units for k, s in sinks.items()}, "units_published": seconds * fps,
    }
    for ref in consumers[2:]:
        row[f"cpu_ratio_auto_vs_{ref}"] = {
            "per_minute": round(cpu["auto"] / cpu[ref], 2) if cpu[ref] else None,
            "per_unit": round(per_unit["auto"] / per_unit[ref], 2) if per_unit["auto"] and per_unit[ref] else None}
    lat = {k: latency_row(sinks[k].latencies, started + warmup) for k in ("auto", "never")}
    row["latency_ms"] = lat
    if dump:
        with open(os.path.join(dump, f"{name}-latency.json"), "w") as f:
            json.dump({k: sinks[k].latencies for k in ("auto", "never")}, f)
    a, n = lat["auto"], lat["never"]
    if a["p99"] is not None and n["p99"] is not None:
        row["added_ms"] = {"p50": round(a["p50"] - n["p50"], 1), "p99": round(a["p99"] - n["p99"], 1),
                           "presentation_p50": round(a["presentation_p50"] - n["p50"], 1),
                           "presentation_p99": round(a["presentation_p99"] - n["p99"], 1)}
    return row


def markdown(rows: Dict[str, Dict[str, object]]) -> List[str]:
    """The section's table for bench/run's summary."""
    lines = ["| re-encode, feed with 3 B-frames | consumer | CPU s per minute | units in window / due | "
             "CPU ms per unit | latency p50 / p99 ms | presentation p50 / p99 ms |",
             "|---|---|---|---|---|---|---|"]
    for feed, r in rows.items():
        if "error" in r:
            lines.append(f"| {feed} | {r['error']} | | | | | |")
            continue
        for k in (c for c in CONSUMERS if c in r["cpu_s_per_min"]):
            lat = r["latency_ms"].get(k, {})
            lat_s = f"{lat['p50']} / {lat['p99']}" if lat else "–"
            pres = f"{lat.get('presentation_p50')} / {lat.get('presentation_p99')}" if lat else "–"
            lines.append(f"| {feed} | {k} | {r['cpu_s_per_min'][k]} | {r['units_in_window'][k]} / "
                         f"{r['units_expected_in_window']} | {r['cpu_ms_per_unit'][k]} | {lat_s} | {pres} |")
    lines.append("")
    for feed, r in rows.items():
        if "error" in r:
            continue
        add = r.get("added_ms", {})
        text = f"{feed}: "
        if "cpu_ratio_auto_vs_ffmpeg" in r:
            f1, f4 = r["cpu_ratio_auto_vs_ffmpeg"], r["cpu_ratio_auto_vs_ffmpeg_4t"]
            text += (f"auto / ffmpeg CPU {f1['per_minute']}x per minute, {f1['per_unit']}x per unit; "
                     f"auto / ffmpeg -threads 4 {f4['per_minute']}x per minute, {f4['per_unit']}x per unit. ")
        lines.append(text + f"Added latency over pass-through p50 {add.get('p50')} / p99 {add.get('p99')} ms, in "
                     f"presentation order p50 {add.get('presentation_p50')} / p99 {add.get('presentation_p99')} ms.")
    lines.append("")
    return lines
