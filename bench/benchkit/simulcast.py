"""The lower simulcast layers (bench/simulcast-layers): CPU and quality of
feedgate_simulcast_layers (one LayerEncoder) beside ffmpeg making the same
two layers at the same rates from the same file.

Feed: ffmpeg's test pattern with temporal noise, 1280x720 30 fps, ffmpeg's
libx264 at its defaults (preset medium, 3 B-frames, key frames every 250
pictures or at scene cuts) at 2.5 Mbit/s (-b:v, no VBV), made once.

Rates: each layer's share of the feed's rate as the file gives it (a quarter
at 640x360, a twelfth at 320x180), given to both sides (ours by --rate: the
LayerEncoder's own default is the same share of its measured rate).

Rows:
  feedgate        feedgate_simulcast_layers FEED OUT --rate 0 R0 --rate 1 R1
                  (one decode, libswscale bicubic to each size, two libx264
                  encodes: veryfast, zero latency, no B-frames, 4 sliced
                  threads, ABR with a one-second VBV, a key frame at the
                  source's and at least every 2 s)
  ffmpeg, PRESET  ffmpeg -i FEED -filter_complex split=2, scale each
                  (bicubic), two libx264 encodes at R0 and R1 with the same
                  VBV, -g 60; "medium" is libx264's default (B-frames,
                  lookahead), "veryfast" adds -tune zerolatency -bf 0
                  -threads 4 -sc_threshold 0 as ours
Each runs as fast as it goes, one at a time; CPU = the process's user +
system seconds (wait4) per minute of feed. Quality: ffmpeg's psnr and ssim
filters, each layer against the decoded feed scaled to that layer's size
(bicubic), picture by picture.
"""

import os
import re
import subprocess
from typing import Dict, List, Tuple

from benchkit.retarget import run_measured

W, H, FPS = 1280, 720, 30
RATE = 2_500_000
LAYERS = [(640, 360, 1 / 4), (320, 180, 1 / 12)]


def feed_file(cache: str, seconds: int) -> str:
    path = os.path.join(cache, f"720p30-x264defaults-{RATE // 1000}k-{seconds}s.flv")
    if os.path.exists(path):
        return path
    os.makedirs(cache, exist_ok=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc2=size={W}x{H}:rate={FPS},noise=alls=10:allf=t+u", "-t", str(seconds),
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", "-b:v", str(RATE), "-an", "-f", "flv",
                    path + ".part.flv"], check=True, stdin=subprocess.DEVNULL)
    os.replace(path + ".part.flv", path)
    return path


def layer_quality(encoded: str, feed: str, w: int, h: int) -> Tuple[float, float, int]:
    """PSNR (average, dB), SSIM (All) against the feed scaled to w x h, and the pictures compared."""
    graph = (f"[0:v]settb=1/{FPS},setpts=N,split[a1][a2];"
             f"[1:v]scale={w}:{h}:flags=bicubic,settb=1/{FPS},setpts=N,split[b1][b2];[a1][b1]psnr;[a2][b2]ssim")
    p = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-f", "h264", "-framerate", str(FPS), "-i", encoded,
                        "-i", feed, "-lavfi", graph, "-f", "null", "-"],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL)
    psnr = re.search(r"PSNR .* average:([0-9.]+|inf)", p.stderr)
    ssim = re.search(r"SSIM .* All:([0-9.]+)", p.stderr)
    frames = re.findall(r"frame=\s*(\d+)", p.stderr)
    if not psnr or not ssim:
        raise RuntimeError("no psnr/ssim in ffmpeg's output: " + p.stderr[-2000:])
    return float(psnr.group(1)), float(ssim.group(1)), int(frames[-1]) if frames else 0


def ffmpeg_layers(feed: str, outs: List[str], rates: List[int], preset: str) -> List[str]:
    split = ";".join(f"[v{i}]scale={w}:{h}:flags=bicubic[s{i}]" for i, (w, h, _) in enumerate(LAYERS))
    cmd = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", feed, "-an", "-filter_complex",
           f"[0:v]split={len(LAYERS)}" + "".join(f"[v{i}]" for i in range(len(LAYERS))) + ";" + split]
    for i, (out, rate) in enumerate(zip(outs, rates)):
        cmd += ["-map", f"[s{i}]", "-c:v", "libx264", "-preset", preset]
        if preset != "medium":
            cmd += ["-tune", "zerolatency", "-bf", "0", "-threads", "4", "-sc_threshold", "0"]
        cmd += ["-g", str(2 * FPS), "-b:v", str(rate), "-maxrate", str(rate), "-bufsize", str(rate), "-f", "h264", out]
    return cmd


def measure(build: str, cache: str, seconds: int, work: str) -> List[Dict]:
    tool = os.path.join(build, "bench", "video", "feedgate_simulcast_layers")
    feed = feed_file(cache, seconds)
    os.makedirs(work, exist_ok=True)
    feed_bps = os.path.getsize(feed) * 8 / seconds
    rates = [int(feed_bps * share) for _, _, share in LAYERS]
    rows = []
    for name in ["feedgate", "ffmpeg, medium", "ffmpeg, veryfast"]:
        prefix = os.path.join(work, name.replace(", ", "-"))
        outs = [f"{prefix}-{i}.h264" for i in range(len(LAYERS))]
        if name == "feedgate":
            cmd = [tool, feed, prefix]
            for i, rate in enumerate(rates):
                cmd += ["--rate", str(i), str(rate)]
        else:
            cmd = ffmpeg_layers(feed, outs, rates, name.split(", ")[1])
        cpu, wall, out = run_measured(cmd)
        layers = []
        for (w, h, _), path, rate in zip(LAYERS, outs, rates):
            psnr, ssim, frames = layer_quality(path, feed, w, h)
            layers.append({"size": f"{w}x{h}", "target_kbps": rate // 1000,
                           "kbps": int(os.path.getsize(path) * 8 / seconds) // 1000,
                           "psnr": psnr, "ssim": ssim, "frames": frames})
        rows.append({"case": name, "cpu_s_per_min": round(cpu * 60.0 / seconds, 2), "wall_s": round(wall, 1),
                     "feed_kbps": int(feed_bps) // 1000, "layers": layers, "tool": out.strip()})
        print(rows[-1], flush=True)
    return rows


def markdown(rows: List[Dict]) -> List[str]:
    lines = ["| case | CPU s/min (both layers) | 640x360: kbit/s (target) | PSNR dB / SSIM | "
             "320x180: kbit/s (target) | PSNR dB / SSIM |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        cells = [f"{layer['kbps']} ({layer['target_kbps']}) | {layer['psnr']:.2f} / {layer['ssim']:.4f}"
                 for layer in r["layers"]]
        lines.append(f"| {r['case']} | {r['cpu_s_per_min']} | " + " | ".join(cells) + " |")
    return lines
