"""The interop matrix: real encoders publish to the built feedgate, which calls
into the local platform simulator whose media peer is aiortc, a headless
Chromium, GStreamer's webrtcbin, or a Janus VideoRoom (started for the cell)
with a headless Chromium subscriber decoding what Janus forwards. One cell =
one encoder against one peer.

Counting: frames due = frames published minus those the bridge still holds in
its jitter delay when the publisher leaves (ceil(0.150 s x fps)); a cell needs
>= 95 % of them decoded, a key frame first, no decode error, the published
picture size, the pattern in the peer's picture and pongs on the data channel
(not through Janus, which does not deliver messages on a negotiated data
channel with id 0).
The bridge runs with --audio: the peer must also receive >= 85 % of the 20 ms
Opus frames due (the publish time less the delay) and decode >= 95 % of those
received at 48 kHz, at the level of
the encoder's tone (within ±1.5 dB; its RMS, or for Chromium, whose Web Audio
hears silence headless, its peak level against the sine's peak).
"""

import json
import math
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from dataclasses import asdict, dataclass, field
from typing import Any, Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.realpath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "zelvo-sim"))

from simclient import Simulator  # noqa: E402,F401  (re-exported for the tests)

from picture_check import compare_png  # noqa: E402
from janus import JanusProcess  # noqa: E402
import obs  # noqa: E402

IN_NETNS = os.environ.get("FEEDGATE_IN_NETNS") == "1"
BUILD = os.environ.get("FEEDGATE_BUILD_DIR", os.path.join(ROOT, "build"))
FEEDGATE = os.environ.get("FEEDGATE_BIN", os.path.join(BUILD, "src", "feedgate", "feedgate"))
PYTHON = "/usr/bin/python3"
# janus: the bridge publishes into a Janus VideoRoom started for the cell, and
# a headless Chromium decodes what Janus forwards to it as a subscriber.
SIMULATOR_PEERS = ("aiortc", "chromium", "webrtcbin")  # stand-alone, self-tested in test_peers.py
PEERS = SIMULATOR_PEERS + ("janus",)
# Janus does not deliver messages on a negotiated data channel with id 0:
# pongs are not checked through it.
PEERS_WITHOUT_PONGS = ("janus",)

JITTER_DELAY_S = 0.150  # the bridge's default --jitter-delay
MIN_DECODED_SHARE = 0.95
# Audio frames the peer must receive of those due (the publish time less the
# delay; ffmpeg with x264's look-ahead ends its output when the last video
# frame is written, about 1.3 s of sound short), and decode of those received.
MIN_AUDIO_RECEIVED_SHARE = 0.85
MIN_AUDIO_DECODED_SHARE = 0.95
AUDIO_FRAMES_PER_S = 50
AUDIO_LEVEL_TOLERANCE_DB = 1.5
SECONDS = 12
PING_INTERVAL_S = 1.0


@dataclass(frozen=True)
class Encoder:
    name: str
    tool: str            # ffmpeg, rtmp2sink, rtmpsink, plain, obs
    size: Tuple[int, int]
    fps: int
    gop_s: int
    profile: str         # baseline, main, high
    bframes: int
    kbps: int
    seconds: int = SECONDS
    # x264 as OBS and ffmpeg leave it (B-frames, lookahead, scene cuts): only
    # the preset, profile, key-frame interval and CBR are set
    x264_defaults: bool = False
    pix_fmt: str = "yuv420p"
    bridge_args: Tuple[str, ...] = ()
    # what every peer that reports it must decode: 8-bit 4:2:0, High or Main
    want_8bit_420: bool = False
    # rtmps: the encoder publishes over TLS to a bridge with a test certificate;
    # srt: MPEG-TS over SRT to a bridge listening for SRT alone, the stream key
    # as the streamid, with a passphrase
    scheme: str = "rtmp"
    # ffmpeg as it is left: libx264 and AAC at their defaults (preset medium,
    # CRF 23, B-frames, GOP 250, lookahead, scene cuts)
    encoder_defaults: bool = False
    # the peers of this row (empty: all of them)
    peers: Tuple[str, ...] = ()

    @property
    def frames(self) -> int:
        return self.seconds * self.fps

    @property
    def tone_rms(self) -> float:
        """The RMS of the encoder's audio: ffmpeg's sine source is 1/8 of full
        scale, GStreamer's audiotestsrc 0.8, both a sine of 440 Hz."""
        return (0.8 if self.tool in ("rtmp2sink", "rtmpsink") else 0.125) / math.sqrt(2)

    @property
    def pattern(self) -> str:
        """Which generator draws the picture: ffmpeg's testsrc2 or GStreamer's SMPTE bars."""
        return "gst" if self.tool in ("rtmp2sink", "rtmpsink") else "ffmpeg"

    def summary(self) -> str:
        w, h = self.size
        if self.tool == "obs":
            return (f"OBS 29 at its defaults (x264 CBR 2500 kbit/s, keyframe interval auto, veryfast, B-frames), "
                    f"{w}x{h}@{self.fps}, a media source looping the test pattern and a tone, "
                    f"over {self.scheme}://")
        if self.encoder_defaults:
            return (f"{w}x{h}@{self.fps}, libx264 and AAC at ffmpeg's defaults (medium, CRF 23, B-frames, "
                    f"GOP 250), 440 Hz tone, over {self.scheme}://")
        bf = "x264's default B-frames" if self.x264_defaults else \
            f"{self.bframes} B-frames" if self.bframes else "no B-frames"
        extra = f", {self.pix_fmt}" if self.pix_fmt != "yuv420p" else ""
        bridge = f", feedgate {' '.join(self.bridge_args)}" if self.bridge_args else ""
        if self.scheme != "rtmp":
            bridge += f", over {self.scheme}://"
        return (f"{w}x{h}@{self.fps}, {self.profile}{extra}, {bf}, key frame every {self.gop_s} s, "
                f"{self.kbps} kbit/s, AAC 440 Hz tone{bridge}")


ENCODERS = [
    Encoder("ffmpeg-baseline", "ffmpeg", (1280, 720), 30, 1, "baseline", 0, 2500),
    Encoder("ffmpeg-high-bframes", "ffmpeg", (1280, 720), 30, 4, "high", 3, 2500),
    Encoder("ffmpeg-high", "ffmpeg", (1280, 720), 30, 4, "high", 0, 2500),
    Encoder("ffmpeg-1080p60", "ffmpeg", (1920, 1080), 60, 1, "high", 0, 8000),
    Encoder("gst-rtmp2sink", "rtmp2sink", (1280, 720), 30, 4, "main", 0, 2500),
    Encoder("gst-rtmpsink", "rtmpsink", (1280, 720), 30, 1, "high", 0, 2500),
    Encoder("plain-handshake", "plain", (1280, 720), 30, 1, "main", 0, 2500),
    # OBS's x264 defaults: veryfast, high, CBR, key frame every 2 s, B-frames as x264 makes them
    Encoder("obs-like-x264-defaults", "ffmpeg", (1280, 720), 30, 2, "high", 3, 2500, x264_defaults=True),
    Encoder("ffmpeg-high10-always", "ffmpeg", (1280, 720), 30, 1, "high10", 0, 2500, pix_fmt="yuv420p10le",
            bridge_args=("--video-reencode", "always"), want_8bit_420=True),
    # the baseline feed over TLS, as ffmpeg publishes to rtmps:// at its defaults
    Encoder("ffmpeg-rtmps", "ffmpeg", (1280, 720), 30, 1, "high", 0, 2500, scheme="rtmps"),
    # ffmpeg 5.1 over srt:// as a user leaves it: x264's and AAC's defaults
    Encoder("ffmpeg-srt-defaults", "ffmpeg", (1280, 720), 30, 0, "high", 3, 0, scheme="srt",
            encoder_defaults=True, peers=("aiortc", "chromium")),
    # OBS Studio 29 as it is left (obs.py), started headless from the command line
    Encoder("obs-rtmps", "obs", (1280, 720), 30, 0, "high", 3, 2500, scheme="rtmps", encoder_defaults=True,
            peers=("chromium",)),
    Encoder("obs-srt", "obs", (1280, 720), 30, 0, "high", 3, 2500, scheme="srt", encoder_defaults=True,
            peers=("chromium",)),
]
ENCODERS_BY_NAME = {e.name: e for e in ENCODERS}


def has_bframes(e: Encoder) -> bool:
    return e.bframes > 0 or e.x264_defaults or e.encoder_defaults


def peers_for(e: Encoder) -> Tuple[str, ...]:
    """Every peer unless the row names its own, the Janus column included:
    feeds with B-frames leave the bridge re-encoded (--video-reencode auto),
    so what Janus forwards to its Chromium subscriber has none."""
    return e.peers or PEERS


# The cells that run in CI: the most common encoder set-up against every
# peer, and ffmpeg's defaults over SRT into Chromium (the viewer of real
# meetings; SRT's listener, TS demuxer and the re-encoding of B-frames in one
# call of about 25 s).
CI_CELLS = [("ffmpeg-baseline", p) for p in PEERS] + [("ffmpeg-srt-defaults", "chromium")]
SRT_PASSPHRASE = "interop-passphrase"
# libsrt's live mode drops what is still unsent when the caller closes: with
# x264's default delay, ffmpeg's last 2.2 s (67 of 360 frames, for ffmpeg's
# own SRT listener too). Lingering lets the cell measure the bridge, not the
# encoder's close.
SRT_LINGER_S = 5


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- encoders --------------------------------------------------------------------

def ffmpeg_video_args(e: Encoder) -> List[str]:
    """libx264 as a live encoder: no lookahead and no frame-thread delay, so
    frames leave in real time (see LIVE_X264 in docs/interop.md for why)."""
    gop = e.gop_s * e.fps
    if e.encoder_defaults:
        return ["-c:v", "libx264"]  # testsrc2 is yuv420p already
    if e.x264_defaults:
        return ["-c:v", "libx264", "-preset", "veryfast", "-profile:v", e.profile, "-g", str(gop),
                "-b:v", f"{e.kbps}k", "-maxrate", f"{e.kbps}k", "-bufsize", f"{e.kbps}k", "-pix_fmt", e.pix_fmt]
    live = ["-tune", "zerolatency"] if e.bframes == 0 else \
        ["-x264-params", "rc-lookahead=0:sync-lookahead=0:sliced-threads=1:b-adapt=0"]
    return ["-c:v", "libx264", "-preset", "veryfast"] + live + [
            "-profile:v", e.profile, "-bf", str(e.bframes),
            "-g", str(gop), "-keyint_min", str(gop), "-sc_threshold", "0",
            "-b:v", f"{e.kbps}k", "-maxrate", f"{e.kbps}k", "-bufsize", f"{2 * e.kbps}k",
            "-pix_fmt", e.pix_fmt]


def ffmpeg_sources(e: Encoder, live: bool) -> List[str]:
    w, h = e.size
    # At x264's defaults -frames:v would end the output while its look-ahead
    # still holds 2 s of frames, and the sound with it; the end of the
    # sources ends it after both are flushed.
    duration = f":duration={e.seconds}" if e.encoder_defaults else ""
    return (["-re"] if live else []) + [
        "-f", "lavfi", "-i", f"testsrc2=size={w}x{h}:rate={e.fps}{duration}",
        "-f", "lavfi", "-t", str(e.seconds), "-i", "sine=frequency=440:sample_rate=48000"]


def gst_pipeline(e: Encoder, sink: List[str]) -> List[str]:
    w, h = e.size
    audio_buffers = math.ceil(e.seconds * 48000 / 1024)
    return ["gst-launch-1.0", "-q",
            "flvmux", "name=mux", "streamable=true", "!"] + sink + [
            "videotestsrc", "is-live=true", "pattern=smpte", f"num-buffers={e.frames}", "!",
            f"video/x-raw,width={w},height={h},framerate={e.fps}/1", "!", "videoconvert", "!",
            "x264enc", "speed-preset=veryfast", "tune=zerolatency" if e.bframes == 0 else "rc-lookahead=0",
            f"key-int-max={e.gop_s * e.fps}", "option-string=scenecut=0", f"bframes={e.bframes}",
            f"bitrate={e.kbps}", "!", f"video/x-h264,profile={e.profile}", "!", "h264parse", "!",
            "queue", "!", "mux.",
            "audiotestsrc", "is-live=true", f"num-buffers={audio_buffers}", "samplesperbuffer=1024", "!",
            "audio/x-raw,rate=48000,channels=2", "!", "audioconvert", "!", "avenc_aac", "!",
            "aacparse", "!", "queue", "!", "mux."]


def encoder_command(e: Encoder, url: str, workdir: str) -> List[str]:
    """The publishing command line (run after prepare_encoder)."""
    if e.tool == "ffmpeg":
        audio = ["-c:a", "aac"] + ([] if e.encoder_defaults else ["-b:a", "128k"])
        frames = [] if e.encoder_defaults else ["-frames:v", str(e.frames)]
        return (["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"] + ffmpeg_sources(e, live=True)
                + frames + ffmpeg_video_args(e)
                + audio + ["-f", "mpegts" if e.scheme == "srt" else "flv", url])
    if e.tool == "rtmp2sink":
        return gst_pipeline(e, ["rtmp2sink", f"location={url}"])
    if e.tool == "rtmpsink":
        return gst_pipeline(e, ["rtmpsink", f"location={url} live=1"])
    if e.tool == "plain":
        return [PYTHON, os.path.join(ROOT, "tests", "support", "rtmp_publisher.py"), flv_path(e, workdir), url]
    raise ValueError(e.tool)


def encoder_url(e: Encoder, port: int) -> str:
    if e.tool == "obs":  # OBS's "Server"; the key goes apart
        return (f"srt://127.0.0.1:{port}?streamid=key&passphrase={SRT_PASSPHRASE}" if e.scheme == "srt"
                else f"{e.scheme}://127.0.0.1:{port}/live")
    if e.scheme == "srt":  # ffmpeg 5.1 takes the values as written
        return f"srt://127.0.0.1:{port}?streamid=key&passphrase={SRT_PASSPHRASE}&linger={SRT_LINGER_S}"
    return f"{e.scheme}://127.0.0.1:{port}/live/key"


def publish_with_obs(e: Encoder, server: str, workdir: str, res: "CellResult", cert: Optional[str]) -> Optional[int]:
    """Streams e.seconds with OBS from its first frame out; the frames it
    output, or None when it never streamed (the reason in res.failures)."""
    source = os.path.join(workdir, "obs-source.mkv")
    obs.make_source_file(source, e.size, e.fps)
    proc = obs.ObsProcess(workdir, server, "" if e.scheme == "srt" else "key", source, e.size, e.fps,
                          trust_cert=cert).start()
    res.command = proc.command
    try:
        if not proc.wait_streaming():
            tail = [l for l in proc.log_text().splitlines() if "rtmp stream" in l or "RTMP_" in l or "srt" in l.lower()][-3:]
            res.failures.append("OBS never streamed: " + " | ".join(tail)[:400])
            return None
        res.timeline["encoder_start"] = time.time()
        time.sleep(e.seconds)  # the feed's length, as ffmpeg's -re paces its own
        proc.stop_stream()
        res.timeline["encoder_end"] = time.time()
        frames = proc.frames_output()
        # Frames OBS's renderer missed and repeated (software rendering on a busy machine).
        lagged = re.findall(r"lagged frames due to rendering lag/stalls: (\d+)", proc.log_text())
        res.details["obs_lagged_frames"] = int(lagged[-1]) if lagged else None
        if frames is None:
            res.failures.append("OBS logged no frame count")
        return frames
    finally:
        proc.stop()


def flv_path(e: Encoder, workdir: str) -> str:
    return os.path.join(workdir, f"{e.name}.flv")


def prepare_encoder(e: Encoder, workdir: str) -> None:
    """Files an encoder needs before it publishes (the plain publisher's FLV)."""
    if e.tool != "plain" or os.path.exists(flv_path(e, workdir)):
        return
    cmd = (["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"] + ffmpeg_sources(e, live=False)
           + ["-frames:v", str(e.frames)] + ffmpeg_video_args(e)
           + ["-c:a", "aac", "-b:a", "128k", "-f", "flv", flv_path(e, workdir)])
    subprocess.run(cmd, check=True, timeout=300)


def reference_png(pattern: str, size: Tuple[int, int], workdir: str) -> str:
    """The first frame of the test pattern at `size`, drawn by its own generator."""
    w, h = size
    path = os.path.join(workdir, f"reference-{pattern}-{w}x{h}.png")
    if os.path.exists(path):
        return path
    if pattern == "ffmpeg":
        cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
               "-i", f"testsrc2=size={w}x{h}:rate=30", "-frames:v", "1", path]
    else:
        cmd = ["gst-launch-1.0", "-q", "videotestsrc", "pattern=smpte", "num-buffers=1", "!",
               f"video/x-raw,width={w},height={h}", "!", "videoconvert", "!", "pngenc", "!",
               "filesink", f"location={path}"]
    subprocess.run(cmd, check=True, timeout=60)
    return path


# ---- the bridge ------------------------------------------------------------------

class BridgeProcess:
    """feedgate with its standard error read line by line (standard output to a file)."""

    def __init__(self, sim_url: str, api_key: str, rtmp_port: int, workdir: str, extra=(), binary: str = FEEDGATE,
                 scheme: str = "rtmp"):
        self.stdout = open(os.path.join(workdir, "feedgate.stdout"), "wb")
        self.stderr_log = open(os.path.join(workdir, "feedgate.stderr"), "w", encoding="utf-8")
        tls = []
        self.cert: Optional[str] = None
        if scheme == "rtmps":
            cert, key = os.path.join(workdir, "bridge.crt"), os.path.join(workdir, "bridge.key")
            # The address as a DNS name too: OBS's mbedTLS compares the host
            # name it connected to with the DNS names only.
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "1", "-subj", "/CN=feedgate-test",
                            "-addext", "subjectAltName=DNS:127.0.0.1,IP:127.0.0.1", "-keyout", key, "-out", cert],
                           check=True, capture_output=True, timeout=30)
            tls = ["--rtmp-tls-cert", cert, "--rtmp-tls-key", key]
            self.cert = cert
        # SRT alone, as a user who publishes over SRT runs it
        listen = (["--srt-listen-addr", f"srt://127.0.0.1:{rtmp_port}", "--stream-key", "key",
                   "--srt-passphrase", SRT_PASSPHRASE] if scheme == "srt"
                  else ["--rtmp-listen-addr", f"{scheme}://127.0.0.1:{rtmp_port}"])
        self.listening_line = "SRT server listening: " if scheme == "srt" else "RTMP server listening: "
        self.cmd = [binary, "--api-endpoint", sim_url, *listen, *tls, *extra, "--audio", api_key]
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=self.stdout,
                                     stderr=subprocess.PIPE)
        self.lines: List[str] = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.stderr_log.write(line + "\n")
            self.stderr_log.flush()
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append("")  # end marker
            self.cond.notify_all()

    def wait_for_line(self, pattern: str, timeout: float) -> bool:
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            i = 0
            while True:
                while i < len(self.lines):
                    if rx.search(self.lines[i]):
                        return True
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self.reader.is_alive():
                    return False
                self.cond.wait(min(left, 0.5))

    def stop(self) -> Optional[int]:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(timeout=5)
        self.stdout.close()
        self.stderr_log.close()
        return self.proc.returncode

    def log_tail(self, n: int = 12) -> List[str]:
        with self.cond:
            return [l for l in self.lines if l][-n:]


# ---- one cell --------------------------------------------------------------------

@dataclass
class CellResult:
    encoder: str
    peer: str
    published: int = 0
    due: int = 0
    decoded: int = 0
    share: float = 0.0
    key_frames: int = 0
    first_frame_keyframe: Optional[bool] = None
    decode_errors: Optional[int] = None
    size: Tuple[int, int] = (0, 0)
    want_size: Tuple[int, int] = (0, 0)
    picture: str = ""
    picture_ok: bool = False
    pings: int = 0
    pongs: int = 0
    rtp_packets: int = 0
    fmtp: str = ""
    audio_due: int = 0
    audio_frames: int = 0
    audio_packets: int = 0
    audio_rate: int = 0
    audio_rms: float = 0.0
    audio_level_db: Optional[float] = None  # against the encoder's tone
    failures: List[str] = field(default_factory=list)
    details: Dict[str, Any] = field(default_factory=dict)
    timeline: Dict[str, Optional[float]] = field(default_factory=dict)  # wall-clock seconds
    bridge_log: List[str] = field(default_factory=list)
    command: List[str] = field(default_factory=list)
    seconds: float = 0.0

    @property
    def ok(self) -> bool:
        return not self.failures

    def to_json(self) -> Dict[str, Any]:
        d = asdict(self)
        d["ok"] = self.ok
        return d


def udp_counters() -> Dict[str, int]:
    """The namespace's UDP counters (RcvbufErrors: datagrams a full socket buffer dropped)."""
    with open("/proc/net/snmp", encoding="ascii") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    return {k: int(v) for k, v in zip(rows[0][1:], rows[1][1:])}


def held_frames(fps: int) -> int:
    return math.ceil(JITTER_DELAY_S * fps - 1e-9)


def _frames(sim) -> int:
    call = sim.last_call(sim.status())
    return call["video"]["frames_decoded"] if call else 0


def _settle(sim, quiet_s: float = 1.5, limit_s: float = 15.0) -> None:
    """Waits until the decoded count has stopped moving (the peer has drained)."""
    deadline = time.monotonic() + limit_s
    last, since = -1, time.monotonic()
    while time.monotonic() < deadline:
        now_frames = _frames(sim)
        if now_frames != last:
            last, since = now_frames, time.monotonic()
        elif time.monotonic() - since >= quiet_s:
            return
        time.sleep(0.25)


def run_cell(e: Encoder, peer: str, workdir: str) -> CellResult:
    os.makedirs(workdir, exist_ok=True)
    started = time.monotonic()
    res = CellResult(encoder=e.name, peer=peer, want_size=e.size)
    prepare_encoder(e, workdir)
    reference = reference_png(e.pattern, e.size, workdir)
    janus = JanusProcess(workdir).start() if peer == "janus" else None
    sim_args = ["--peer", peer, "--ping-interval", str(PING_INTERVAL_S), "--peer-log", os.path.join(workdir, "peer.log")]
    if janus is not None:
        sim_args += ["--janus-url", janus.url]
    try:
        sim = Simulator(sim_args, log_path=os.path.join(workdir, "sim.log")).start()
    except Exception:
        if janus is not None:
            janus.stop()
        raise
    bridge = None
    udp_before = udp_counters()
    try:
        rtmp_port = free_port()
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, workdir, e.bridge_args, scheme=e.scheme)
        if not bridge.wait_for_line(bridge.listening_line, 60):
            res.failures.append(f"bridge never logged {bridge.listening_line!r} (no WebRTC connection)")
            return res
        if peer == "janus":
            # The bridge is connected to Janus; the viewer joins once Janus has
            # the bridge's media, and the feed starts when the viewer is there.
            try:
                sim.wait_for(lambda s: (c := sim.last_call(s)) and c.get("connection_state") == "connected",
                             timeout=45, what="the Janus subscriber connected")
            except Exception as exc:
                res.failures.append(f"the Chromium subscriber never connected through Janus: {exc}"[:400])
                return res
        url = encoder_url(e, rtmp_port)
        if e.tool == "obs":
            published = publish_with_obs(e, url, workdir, res, bridge.cert)
            if published is None:
                return res
            res.published = published
        else:
            res.command = encoder_command(e, url, workdir)
            res.timeline["encoder_start"] = time.time()
            with open(os.path.join(workdir, "encoder.log"), "wb") as enc_log:
                enc = subprocess.run(res.command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=enc_log, timeout=e.seconds + 90)
            res.timeline["encoder_end"] = time.time()
            if enc.returncode != 0:
                res.failures.append(f"encoder exited with status {enc.returncode}")
            res.published = int(enc.stdout.decode().strip() or 0) if e.tool == "plain" else e.frames
        _settle(sim)
        status = sim.status()
        call = sim.last_call(status)
        if call is None:
            res.failures.append("no call reached the simulator")
            return res
        v = call["video"]
        res.due = res.published - held_frames(e.fps)
        res.decoded = v["frames_decoded"]
        res.share = res.decoded / res.due if res.due > 0 else 0.0
        res.key_frames = v["key_frames"]
        res.first_frame_keyframe = v["first_frame_keyframe"]
        res.decode_errors = v["decode_errors"]
        res.size = (v["width"], v["height"])
        res.rtp_packets = v["rtp_packets"]
        res.fmtp = v.get("fmtp", "")
        a = call.get("audio") or {}
        res.audio_due = int((e.seconds - JITTER_DELAY_S) * AUDIO_FRAMES_PER_S)
        res.audio_frames = a.get("frames_decoded", 0)
        res.audio_packets = a.get("rtp_packets", 0)
        res.audio_rate = a.get("sample_rate", 0)
        res.audio_rms = a.get("rms") or 0.0
        if res.audio_rms > 0:
            res.audio_level_db = round(20 * math.log10(res.audio_rms / e.tone_rms), 2)
        elif a.get("peak"):  # Chromium: libwebrtc's peak level, against the sine's peak
            res.audio_level_db = round(20 * math.log10(a["peak"] / (e.tone_rms * math.sqrt(2))), 2)
        res.pings = call["datachannel"]["pings_sent"]
        res.pongs = call["datachannel"]["pongs_received"]
        res.details.update({k: v.get(k) for k in ("access_units", "idr_access_units", "first_access_unit_idr",
                                             "frames_dropped", "frames_presented", "pli_count",
                                             "nack_count", "packets_lost", "decoder", "pixel_format",
                                             "sps_profiles", "b_frames") if k in v})
        res.timeline["first_frame"] = v.get("first_frame_at")
        res.timeline["last_frame"] = v.get("last_frame_at")
        udp_after = udp_counters()
        res.details["audio"] = {k: v for k, v in a.items() if k != "beeps"}
        res.details["udp_rcvbuf_errors"] = udp_after["RcvbufErrors"] - udp_before["RcvbufErrors"]
        res.details["peer_errors"] = call.get("page_errors") or call.get("peer_errors") or []
        png = sim.picture(call["call_id"])
        if png:
            with open(os.path.join(workdir, "picture.png"), "wb") as f:
                f.write(png)
        check = compare_png(png or b"", reference)
        res.picture, res.picture_ok = check.describe(), check.ok

        if res.share < MIN_DECODED_SHARE:
            res.failures.append(f"decoded {res.decoded} of {res.due} due ({res.share:.1%})")
        if res.first_frame_keyframe is not True:
            res.failures.append(f"first decoded frame not a key frame ({res.first_frame_keyframe})")
        if res.decode_errors:
            res.failures.append(f"{res.decode_errors} decode errors")
        if tuple(res.size) != tuple(e.size):
            res.failures.append(f"picture size {res.size[0]}x{res.size[1]}, want {e.size[0]}x{e.size[1]}")
        if not res.picture_ok:
            res.failures.append(f"picture does not show the pattern: {res.picture}")
        if e.want_8bit_420 and v.get("pixel_format"):  # the peers that report it (aiortc, webrtcbin)
            if v["pixel_format"] != "yuv420p" or not set(v["sps_profiles"]) <= {77, 100}:
                res.failures.append(f"decoded {v['pixel_format']} with SPS profiles {v['sps_profiles']}, "
                                    "want 8-bit 4:2:0 High or Main")
        if res.audio_packets < MIN_AUDIO_RECEIVED_SHARE * res.audio_due:
            res.failures.append(f"received {res.audio_packets} of {res.audio_due} audio frames due")
        if res.audio_frames < MIN_AUDIO_DECODED_SHARE * res.audio_packets:
            res.failures.append(f"decoded {res.audio_frames} of {res.audio_packets} audio frames received")
        if res.audio_rate != 48000:
            res.failures.append(f"audio at {res.audio_rate} Hz, want 48000")
        if res.audio_level_db is None or abs(res.audio_level_db) > AUDIO_LEVEL_TOLERANCE_DB:
            res.failures.append(f"audio level {res.audio_level_db} dB from the tone's")
        if peer not in PEERS_WITHOUT_PONGS and (res.pongs < 3 or res.pongs < res.pings - 1):
            res.failures.append(f"{res.pongs} pongs for {res.pings} pings")
        return res
    finally:
        if bridge is not None:
            code = bridge.stop()
            res.bridge_log = bridge.log_tail()
            if code not in (0, None):
                res.failures.append(f"feedgate exited with status {code}")
        sim.stop()
        if janus is not None:
            janus.stop()
        res.seconds = round(time.monotonic() - started, 1)
        with open(os.path.join(workdir, "result.json"), "w", encoding="utf-8") as f:
            json.dump(res.to_json(), f, indent=1)


# ---- the report ------------------------------------------------------------------

def markdown_table(results: List[CellResult]) -> str:
    head = ("| encoder | peer | result | decoded / due | key frames | first key | decode errors "
            "| size | picture cells | pongs / pings | audio decoded / received / due, rate, level |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|\n")
    rows = []
    for r in results:
        verdict = "pass" if r.ok else "**FAIL**"
        rows.append(f"| {r.encoder} | {r.peer} | {verdict} | {r.decoded} / {r.due} ({r.share:.1%}) "
                    f"| {r.key_frames} | {r.first_frame_keyframe} | {r.decode_errors} "
                    f"| {r.size[0]}x{r.size[1]} | {r.picture.split(' (')[0] if r.picture else '-'} "
                    f"| {'not checked (Janus)' if r.peer in PEERS_WITHOUT_PONGS else f'{r.pongs} / {r.pings}'} | {r.audio_frames} / {r.audio_packets} / {r.audio_due}, {r.audio_rate} Hz, "
                    f"{'-' if r.audio_level_db is None else f'{r.audio_level_db:+.1f} dB'} |")
    return head + "\n".join(rows) + "\n"
