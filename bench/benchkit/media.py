"""The benchmark's pre-encoded feeds: H.264 in FLV, made once with ffmpeg and
libx264 and cached in the build tree (they are too large to commit).

A moving test pattern with temporal noise keeps the encoder at its target bit
rate; no B-frames, so decode order is presentation order and an access unit's
send time is its timestamp; a key frame every two seconds.
"""

import os
import subprocess
from dataclasses import dataclass
from typing import Dict


@dataclass(frozen=True)
class Feed:
    name: str
    width: int
    height: int
    fps: int
    bitrate: int  # bits per second
    seconds: int

    @property
    def filename(self) -> str:
        return f"{self.name}-{self.bitrate // 1000}k-{self.seconds}s.flv"


FEEDS: Dict[str, Feed] = {
    "720p30": Feed("720p30", 1280, 720, 30, 4_000_000, 60),
    # the transports' comparison: a common encoder set-up
    "720p30-3m": Feed("720p30", 1280, 720, 30, 3_000_000, 60),
    "1080p60": Feed("1080p60", 1920, 1080, 60, 8_000_000, 60),
}


def ensure_feed(feed: Feed, cache_dir: str) -> str:
    """Path of the cached FLV file, encoding it first if it is not there."""
    os.makedirs(cache_dir, exist_ok=True)
    path = os.path.join(cache_dir, feed.filename)
    if os.path.exists(path):
        return path
    tmp = path + ".part"
    gop = 2 * feed.fps
    cmd = [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
        "-f", "lavfi", "-i",
        f"testsrc2=size={feed.width}x{feed.height}:rate={feed.fps},noise=alls=10:allf=t+u",
        "-t", str(feed.seconds),
        "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p",
        "-bf", "0", "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
        "-b:v", str(feed.bitrate), "-maxrate", str(feed.bitrate), "-bufsize", str(feed.bitrate),
        "-an", "-f", "flv", tmp,
    ]
    print(f"bench: encoding {feed.name} ({feed.seconds} s) into {path}", flush=True)
    subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL)
    os.replace(tmp, path)
    return path
