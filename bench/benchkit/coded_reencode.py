"""The cost of re-encoding HEVC and AV1 feeds to H.264 (bench/reencode-coded),
beside ffmpeg doing the same decode and x264 encode on the same file at the
same time.

Three consumers get the same MP4 (encoded once, kept in BUILD/bench-media):
  auto       feedgate_ingest_process --video-reencode auto --delay 0 --udp ...,
             fed by tests/support/rtmp_publisher.py in real time as
             enhanced-RTMP tags (hvc1 / av01), or with transport "srt" by
             ffmpeg -re -i FEED.mp4 -c:v copy -f mpegts srt://... (HEVC in
             Annex B with its parameter sets in-band; AV1 as the private
             data stream ffmpeg 5.1 muxes it as)
  ffmpeg     ffmpeg -re -i FEED.mp4 -an -c:v libx264 -preset veryfast
             -tune zerolatency -bf 0 -b:v <rate> -maxrate <rate> -bufsize <rate>
             -f rtp rtp://... (ffmpeg 5.1 cannot take these feeds over RTMP,
             so it reads the file; demuxing an MP4 costs next to nothing
             beside decoding and encoding)
  ffmpeg_4t  the same with -threads 4 (x264 with four slice threads, as the
             bridge runs it)
CPU seconds per minute from /proc over the measured window and CPU ms per
access unit put out there (RTP packets with the marker bit at each
consumer's UDP sink), as benchkit.reencode counts them.
"""

import os
import socket
import subprocess
import sys
import time
from typing import Dict, List

from benchkit.reencode import PYTHON, Sink, cpu_s, free_port

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
PUBLISHER = os.path.join(REPO, "tests", "support", "rtmp_publisher.py")
CONSUMERS = ("auto", "ffmpeg", "ffmpeg_4t")
# width, height, frames per second, bits per second, encoder arguments
FEEDS = {
    "hevc-720p30": (1280, 720, 30, 3_000_000,
                    ["-c:v", "libx265", "-preset", "fast", "-x265-params", "log-level=none:keyint=60:min-keyint=60"]),
    "hevc-1080p30": (1920, 1080, 30, 5_000_000,
                     ["-c:v", "libx265", "-preset", "fast", "-x265-params", "log-level=none:keyint=60:min-keyint=60"]),
    "av1-720p30": (1280, 720, 30, 3_000_000, ["-c:v", "libsvtav1", "-preset", "10", "-g", "60"]),
    "av1-1080p30": (1920, 1080, 30, 5_000_000, ["-c:v", "libsvtav1", "-preset", "10", "-g", "60"]),
}


def feed_file(name: str, cache: str, seconds: int) -> str:
    """ffmpeg's test pattern with temporal noise at the feed's rate, made once."""
    w, h, fps, rate, encoder = FEEDS[name]
    path = os.path.join(cache, f"{name}-{rate // 1000}k-{seconds}s.mp4")
    if os.path.exists(path):
        return path
    os.makedirs(cache, exist_ok=True)
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={w}x{h}:rate={fps},noise=alls=10:allf=t+u", "-t", str(seconds)] + encoder
                   + ["-b:v", str(rate), "-pix_fmt", "yuv420p", "-an", path + ".part.mp4"], check=True)
    os.replace(path + ".part.mp4", path)
    return path


def ffmpeg_command(path: str, rate: int, port: int, threads: List[str]) -> List[str]:
    return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", path, "-an", "-c:v", "libx264",
            "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-b:v", str(rate), "-maxrate", str(rate),
            "-bufsize", str(rate)] + threads + ["-f", "rtp", f"rtp://127.0.0.1:{port}"]


def publisher_command(path: str, transport: str, port: int) -> List[str]:
    """What sends the feed to the bridge in real time."""
    if transport == "srt":
        return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-i", path, "-an", "-c:v", "copy",
                "-f", "mpegts", f"srt://127.0.0.1:{port}"]
    return [PYTHON, PUBLISHER, path, f"rtmp://127.0.0.1:{port}/live/key"]


def measure(name: str, build_dir: str, seconds: int = 30, warmup: float = 5.0,
            transport: str = "rtmp") -> Dict[str, object]:
    w, h, fps, rate, _ = FEEDS[name]
    path = feed_file(name, os.path.join(build_dir, "bench-media"), seconds + 5)
    ingest = os.path.join(build_dir, "bench", "feedgate", "feedgate_ingest_process")
    sinks = {k: Sink() for k in CONSUMERS}
    procs = {}
    try:
        listen = f"srt://127.0.0.1:{free_port(socket.SOCK_DGRAM)}" if transport == "srt" else "rtmp://127.0.0.1:0"
        procs["auto"] = subprocess.Popen([ingest, "--listen", listen, "--delay", "0", "--video-reencode", "auto", "--udp",
                                          f"127.0.0.1:{sinks['auto'].port}", "--max-seconds", str(seconds + 60)],
                                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = int(procs["auto"].stdout.readline().split()[1])
        publisher = subprocess.Popen(publisher_command(path, transport, port), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs["ffmpeg"] = subprocess.Popen(ffmpeg_command(path, rate, sinks["ffmpeg"].port, []),
                                           stdin=subprocess.DEVNULL)
        procs["ffmpeg_4t"] = subprocess.Popen(ffmpeg_command(path, rate, sinks["ffmpeg_4t"].port, ["-threads", "4"]),
                                              stdin=subprocess.DEVNULL)
        time.sleep(warmup)
        cpu0 = {k: cpu_s(p.pid) for k, p in procs.items()}
        units0 = {k: s.units for k, s in sinks.items()}
        t0 = time.monotonic()
        time.sleep(seconds - warmup - 2)
        span = time.monotonic() - t0
        cpu1 = {k: cpu_s(p.pid) for k, p in procs.items()}
        units1 = {k: s.units for k, s in sinks.items()}
        publisher.wait(timeout=seconds + 60)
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
    units = {k: units1[k] - units0[k] for k in procs}
    per_unit = {k: round(cpu[k] * 1000.0 / units[k], 2) if units[k] else None for k in procs}
    row: Dict[str, object] = {
        "transport": transport, "window_s": round(span, 1), "cpu_s_per_min": {k: round(cpu[k] * 60.0 / span, 2) for k in procs},
        "units_in_window": units, "units_expected_in_window": round(span * fps), "cpu_ms_per_unit": per_unit,
    }
    for ref in ("ffmpeg", "ffmpeg_4t"):
        row[f"cpu_ratio_auto_vs_{ref}"] = {
            "per_minute": round(cpu["auto"] / cpu[ref], 2) if cpu[ref] else None,
            "per_unit": round(per_unit["auto"] / per_unit[ref], 2) if per_unit["auto"] and per_unit[ref] else None}
    return row


def markdown(rows: Dict[str, Dict[str, object]]) -> List[str]:
    lines = ["| feed | consumer | CPU s per minute | units in window / due | CPU ms per unit |", "|---|---|---|---|---|"]
    for feed, r in rows.items():
        for k in CONSUMERS:
            lines.append(f"| {feed} | {k} | {r['cpu_s_per_min'][k]} | {r['units_in_window'][k]} / "
                         f"{r['units_expected_in_window']} | {r['cpu_ms_per_unit'][k]} |")
    lines.append("")
    for feed, r in rows.items():
        f1, f4 = r["cpu_ratio_auto_vs_ffmpeg"], r["cpu_ratio_auto_vs_ffmpeg_4t"]
        lines.append(f"{feed}: auto / ffmpeg {f1['per_minute']}x per minute, {f1['per_unit']}x per unit; "
                     f"auto / ffmpeg -threads 4 {f4['per_minute']}x per minute, {f4['per_unit']}x per unit.")
    return lines
