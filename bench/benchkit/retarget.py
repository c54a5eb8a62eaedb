"""The re-encoder following a bandwidth target (bench/retarget): CPU and
quality of feedgate_target_reencode beside ffmpeg making the same sizes at
the same rates from the same file.

Feeds: ffmpeg's test pattern with temporal noise, 720p30, x264 veryfast,
High, a key frame every 2 s, CBR at 2 Mbit/s; one without B-frames (what a
hold re-encodes) and one with 3 (re-encoded whole today), made once.

Rows:
  hold 60 % / 30 %  feedgate_target_reencode --hold --rate R [--width W --height H]
                    (OnDemandKeyFrames held from the first unit; the size
                    from the ladder 720p, 540p, 360p: the largest with at
                    least adapt's minBitsPerPixel, 0.04)
  B-frames          feedgate_target_reencode (the whole feed through the
                    Reencoder at the source's measured rate)
  ffmpeg beside each: ffmpeg -i FEED -an [-vf scale=W:H] -c:v libx264
                    -preset veryfast -tune zerolatency -bf 0 -threads 4
                    -g 60 -sc_threshold 0 -b:v R -maxrate R -bufsize R
Both run as fast as they go, one at a time; CPU = the process's user +
system seconds (wait4) per minute of feed. Quality: ffmpeg's psnr and ssim
filters against the feed as decoded, the output scaled back to 1280x720
(bicubic; -reinit_filter 0, so a change of size mid-stream keeps one
graph and one total) and both taken picture by picture.
"""

import os
import re
import subprocess
import time
from typing import Dict, List, Tuple

W, H, FPS = 1280, 720, 30
RATE = 2_000_000
LADDER = [(1280, 720), (960, 540), (640, 360)]
MIN_BITS_PER_PIXEL = 0.04


def feed_file(cache: str, bframes: int, seconds: int) -> str:
    path = os.path.join(cache, f"720p30-bf{bframes}-{RATE // 1000}k-{seconds}s.flv")
    if os.path.exists(path):
        return path
    os.makedirs(cache, exist_ok=True)
    gop = 2 * FPS
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={W}x{H}:rate={FPS},noise=alls=10:allf=t+u", "-t", str(seconds),
                    "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p",
                    "-bf", str(bframes), "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
                    "-b:v", str(RATE), "-maxrate", str(RATE), "-bufsize", str(RATE), "-an", "-f", "flv",
                    path + ".part.flv"], check=True, stdin=subprocess.DEVNULL)
    os.replace(path + ".part.flv", path)
    return path


def ladder_size(rate: int) -> Tuple[int, int]:
    """adapt's rule: the largest size that still gets its share of bits."""
    for w, h in LADDER:
        if rate / (w * h * FPS) >= MIN_BITS_PER_PIXEL:
            return w, h
    return LADDER[-1]


def run_measured(cmd: List[str]) -> Tuple[float, float, str]:
    """CPU seconds (user + system, all threads), wall seconds, stdout."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    out = p.stdout.read()
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - t0
    if status != 0:
        raise RuntimeError(f"{cmd[0]} failed ({status}): {err.decode(errors='replace')[-2000:]}")
    return usage.ru_utime + usage.ru_stime, wall, out.decode()


def quality(encoded: str, feed: str) -> Tuple[float, float, int]:
    """PSNR (average, dB), SSIM (All) and the pictures compared."""
    graph = (f"[0:v]scale={W}:{H}:flags=bicubic,settb=1/{FPS},setpts=N,split[a1][a2];"
             f"[1:v]settb=1/{FPS},setpts=N,split[b1][b2];[a1][b1]psnr;[a2][b2]ssim")
    p = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-reinit_filter", "0", "-f", "h264",
                        "-framerate", str(FPS), "-i", encoded, "-i", feed, "-lavfi", graph, "-f", "null", "-"],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL)
    psnr = re.search(r"PSNR .* average:([0-9.]+|inf)", p.stderr)
    ssim = re.search(r"SSIM .* All:([0-9.]+)", p.stderr)
    frames = re.findall(r"frame=\s*(\d+)", p.stderr)
    if not psnr or not ssim:
        raise RuntimeError("no psnr/ssim in ffmpeg's output: " + p.stderr[-2000:])
    return float(psnr.group(1)), float(ssim.group(1)), int(frames[-1]) if frames else 0


def bytes_rate(path: str, seconds: float) -> int:
    return int(os.path.getsize(path) * 8 / seconds)


def measure(build: str, cache: str, seconds: int, work: str) -> List[Dict]:
    tool = os.path.join(build, "bench", "video", "feedgate_target_reencode")
    plain = feed_file(cache, 0, seconds)
    bf = feed_file(cache, 3, seconds)
    os.makedirs(work, exist_ok=True)
    rows = []
    cases = [("hold 60 %", plain, 0.6, True), ("hold 30 %", plain, 0.3, True), ("B-frames, source rate", bf, 1.0, False)]
    for name, feed, share, hold in cases:
        rate = int(RATE * share)
        w, h = ladder_size(rate) if hold else (W, H)
        ours = os.path.join(work, f"ours-{share}-{int(hold)}.h264")
        cmd = [tool, feed, ours]
        if hold:
            cmd += ["--hold", "--rate", str(rate)]
            if (w, h) != (W, H):
                cmd += ["--width", str(w), "--height", str(h)]
        cpu, wall, out = run_measured(cmd)
        theirs = os.path.join(work, f"ffmpeg-{share}-{int(hold)}.h264")
        ff = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", feed, "-an"]
        if (w, h) != (W, H):
            ff += ["-vf", f"scale={w}:{h}"]
        ff += ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-threads", "4",
               "-g", str(2 * FPS), "-sc_threshold", "0", "-b:v", str(rate), "-maxrate", str(rate),
               "-bufsize", str(rate), "-f", "h264", theirs]
        fcpu, fwall, _ = run_measured(ff)
        q = quality(ours, feed)
        fq = quality(theirs, feed)
        per_min = 60.0 / seconds
        rows.append({"case": name, "size": f"{w}x{h}", "target_kbps": rate // 1000,
                     "ours": {"cpu_s_per_min": round(cpu * per_min, 2), "wall_s": round(wall, 1),
                              "kbps": bytes_rate(ours, seconds) // 1000, "psnr": q[0], "ssim": q[1],
                              "frames": q[2], "tool": out.strip()},
                     "ffmpeg": {"cpu_s_per_min": round(fcpu * per_min, 2), "wall_s": round(fwall, 1),
                                "kbps": bytes_rate(theirs, seconds) // 1000, "psnr": fq[0], "ssim": fq[1],
                                "frames": fq[2]}})
        print(rows[-1], flush=True)
    return rows


def markdown(rows: List[Dict]) -> List[str]:
    lines = ["| case | size | target kbit/s | ours CPU s/min | ffmpeg CPU s/min | ratio | ours kbit/s | ffmpeg kbit/s "
             "| ours PSNR dB / SSIM | ffmpeg PSNR dB / SSIM |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        o, f = r["ours"], r["ffmpeg"]
        ratio = o["cpu_s_per_min"] / f["cpu_s_per_min"] if f["cpu_s_per_min"] else 0
        lines.append(f"| {r['case']} | {r['size']} | {r['target_kbps']} | {o['cpu_s_per_min']} | "
                     f"{f['cpu_s_per_min']} | {ratio:.2f}× | {o['kbps']} | {f['kbps']} | "
                     f"{o['psnr']:.2f} / {o['ssim']:.4f} | {f['psnr']:.2f} / {f['ssim']:.4f} |")
    return lines
