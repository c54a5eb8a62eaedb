"""End to end: HEVC (x265) and AV1 (libaom) feeds, sent as enhanced-RTMP
video tags by the test publisher (Debian's ffmpeg cannot publish them over
RTMP), re-encoded to H.264 and decoded by the simulator's aiortc peer."""

import os
import subprocess
import sys

import pytest

from bridge import ROOT, figure, free_port, start_bridge, wait_listening
from simclient import SimApi

sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))
from picture_check import compare_png  # noqa: E402

PUBLISHER = os.path.join(ROOT, "tests", "support", "rtmp_publisher.py")
FPS = 30
SECONDS = 8
SIZE = (640, 360)
PROFILE_HIGH = 100
ENCODERS = {
    # x265 with its default B-frames, a key frame every second
    "hevc": ["-c:v", "libx265", "-x265-params", f"log-level=none:keyint={FPS}:min-keyint={FPS}", "-pix_fmt", "yuv420p"],
    "hevc-main10": ["-c:v", "libx265", "-x265-params", f"log-level=none:keyint={FPS}:min-keyint={FPS}",
                    "-pix_fmt", "yuv420p10le"],
    "av1": ["-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-g", str(FPS), "-pix_fmt", "yuv420p"],
}
FOURCC = {"hevc": "HEVC (hvc1)", "hevc-main10": "HEVC (hvc1)", "av1": "AV1 (av01)"}


def encode(tmp_path, name: str) -> str:
    path = str(tmp_path / f"{name}.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={SIZE[0]}x{SIZE[1]}:rate={FPS}", "-t", str(SECONDS)] + ENCODERS[name]
                   + [path], check=True, timeout=300)
    return path


def last_frames(tmp_path, count: int = 15) -> list:
    """The pattern's last `count` frames as PNG files: the peer's snapshot is
    one of them (its last picture; the pattern's grey square moves across
    the bars, so no one frame serves for all)."""
    first = SECONDS * FPS - count
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={SIZE[0]}x{SIZE[1]}:rate={FPS}", "-vf", f"select=gte(n\\,{first})",
                    "-frames:v", str(count), "-vsync", "0", str(tmp_path / "frame-%02d.png")],
                   check=True, timeout=60)
    return [str(tmp_path / f"frame-{i:02d}.png") for i in range(1, count + 1)]


def publish(port: int, path: str) -> int:
    """Sends the file's track in real time; the number of frames sent."""
    done = subprocess.run(["/usr/bin/python3", PUBLISHER, path, f"rtmp://127.0.0.1:{port}/live/key"],
                          capture_output=True, text=True, timeout=SECONDS + 60)
    assert done.returncode == 0, done.stderr
    return int(done.stdout.strip())


def video(sim):
    call = SimApi.last_call(sim.status())
    return call["video"] if call else {}


@pytest.mark.parametrize("mode", ["auto", "always"])
@pytest.mark.parametrize("name", list(ENCODERS))
def test_the_viewer_decodes_h264_with_the_picture(sim, bridge_factory, tmp_path, name, mode):
    clip = encode(tmp_path, name)
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--video-reencode", mode)
    wait_listening(b)
    assert publish(port, clip) == SECONDS * FPS
    due = SECONDS * FPS - int(0.150 * FPS) - 1
    v = sim.wait_for(lambda s: video(sim).get("frames_decoded", 0) >= int(0.95 * due) and video(sim), timeout=20,
                     what=f"{int(0.95 * due)} decoded frames")
    figure(f"coded_feed_{name}_{mode}", frames_decoded=v["frames_decoded"], due=due)
    codec = FOURCC[name].split()[0]
    texts = b.err.texts()
    reencoding = [t for t in texts if t.startswith("Video: ")]
    assert reencoding == [f"Video: the feed is {codec}, which the meeting's offer does not carry (it offers H.264): "
                          f"re-encoding it to H.264 (--video-reencode {mode}), which costs CPU time and adds latency; "
                          "to avoid it, set the encoder to H.264 (OBS \"Video Encoder\" x264, ffmpeg -c:v libx264)"]
    assert any(t.startswith(f"Publisher: {codec} ") and f", {SIZE[0]}x{SIZE[1]}, 30 fps" in t for t in texts), texts
    assert v["first_frame_keyframe"] is True
    assert v["decode_errors"] == 0
    assert v["b_frames"] == 0
    assert (v["width"], v["height"]) == SIZE
    assert v["pixel_format"] == "yuv420p"
    assert set(v["sps_profiles"]) == {PROFILE_HIGH}
    call = SimApi.last_call(sim.status())
    png = sim.wait_for(lambda s: sim.picture(call["call_id"]), timeout=10, what="a snapshot of the picture")
    checks = [compare_png(png, frame) for frame in last_frames(tmp_path)]
    best = max(checks, key=lambda c: c.good_cells)
    assert best.ok, best.describe()


@pytest.mark.parametrize("name", ["hevc", "av1"])
def test_never_refuses_them_with_the_line_of_other_codecs(sim, bridge_factory, tmp_path, name):
    clip = encode(tmp_path, name)
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--video-reencode", "never")
    wait_listening(b)
    publish(port, clip)
    b.err.wait_for(r"Failed to read packet:")  # the session has read the whole feed
    texts = b.err.texts()
    assert texts.count(f"Unsupported video codec {FOURCC[name]}: only H.264 is forwarded") == 1, texts
    assert not any(t.startswith("Video: ") or t.startswith("Publisher: ") for t in texts), texts
    assert video(sim).get("frames_decoded", 0) == 0


def test_picture_loss_request_gets_a_key_frame_at_once(sim_factory, bridge_factory, tmp_path):
    # The peer asks 2 s in; x265's key frames are 10 s apart here, the
    # re-encoder's own every 2 s: the answer must come sooner than either.
    sim = sim_factory("--pli-after", "2")
    clip = str(tmp_path / "hevc-long-gop.mp4")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"testsrc2=size={SIZE[0]}x{SIZE[1]}:rate={FPS}", "-t", str(SECONDS), "-c:v", "libx265",
                    "-x265-params", f"log-level=none:keyint={10 * FPS}:min-keyint={10 * FPS}:scenecut=0",
                    "-pix_fmt", "yuv420p", clip], check=True, timeout=300)
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    publish(port, clip)
    due = SECONDS * FPS - int(0.150 * FPS) - 1
    v = sim.wait_for(lambda s: video(sim).get("frames_decoded", 0) >= int(0.95 * due) and video(sim), timeout=20,
                     what=f"{int(0.95 * due)} decoded frames")
    assert any(t.startswith("Video: the feed is HEVC") for t in b.err.texts())
    assert len(v["plis_sent"]) == 1
    asked = v["plis_sent"][0]
    answered = [t - asked for t in v["idr_arrivals"] if t > asked]
    assert answered and answered[0] < 0.6, (asked, v["idr_arrivals"])
