"""End to end: --video-reencode with real encoders and the simulator's aiortc
peer, which reports what it decodes (pixel format, SPS profiles, B pictures)."""

import pytest

from bridge import ffmpeg_publish, figure, free_port, start_bridge, wait_listening
from simclient import SimApi

FPS = 30
SECONDS = 8
REENCODING = "Video: the feed has B-frames"
ALWAYS = "Video: re-encoding the feed (--video-reencode always)"
# x264 with B-frames in every GOP (b-adapt=0), as a file re-streamed with -c copy has them
BFRAMES = ["-bf", "2", "-x264-params", "b-adapt=0"]
HIGH10 = ["-pix_fmt", "yuv420p10le", "-profile:v", "high10"]
PROFILE_MAIN, PROFILE_HIGH, PROFILE_HIGH10 = 77, 100, 110


def video(sim):
    call = SimApi.last_call(sim.status())
    return call["video"] if call else {}


def publish(sim, port, extra, seconds=SECONDS):
    enc = ffmpeg_publish(port, seconds, extra_video=extra)
    assert enc.wait(timeout=seconds + 30) == 0, enc.stderr.read().decode()
    due = seconds * FPS - int(0.150 * FPS) - 1
    sim.wait_for(lambda s: video(sim).get("frames_decoded", 0) >= int(0.95 * due), timeout=20,
                 what=f"{int(0.95 * due)} decoded frames")
    return video(sim)


CASES = [
    # mode, the encoder's extra arguments, re-encoded?, pixel format and profiles the viewer gets
    ("auto", BFRAMES, REENCODING, "yuv420p", {PROFILE_HIGH}),
    ("never", BFRAMES, None, "yuv420p", {PROFILE_HIGH}),
    ("auto", [], None, "yuv420p", {PROFILE_HIGH}),
    ("auto", HIGH10, None, "yuv420p10le", {PROFILE_HIGH10}),
    ("always", HIGH10 + BFRAMES, ALWAYS, "yuv420p", {PROFILE_HIGH}),
]


@pytest.mark.parametrize("mode,extra,line,pixel_format,profiles", CASES,
                         ids=["auto-bframes", "never-bframes", "auto-plain", "auto-high10", "always-high10"])
def test_what_the_viewer_decodes(sim, bridge_factory, mode, extra, line, pixel_format, profiles):
    port = free_port()
    args = [] if mode == "auto" else ["--video-reencode", mode]
    b = start_bridge(bridge_factory, sim, port, *args)
    wait_listening(b)
    v = publish(sim, port, extra)
    texts = b.err.texts()
    if line:
        assert any(t.startswith(line) for t in texts), texts
        assert v["b_frames"] == 0
    else:
        assert not any(t.startswith("Video: ") for t in texts), texts
    if extra is BFRAMES and mode == "never":
        assert v["b_frames"] > 0, "forwarded as the encoder made it"
    assert v["first_frame_keyframe"] is True
    assert v["decode_errors"] == 0
    assert (v["width"], v["height"]) == (640, 360)
    assert v["pixel_format"] == pixel_format
    assert set(v["sps_profiles"]) == profiles


def test_picture_loss_request_gets_a_key_frame_at_once(sim_factory, bridge_factory):
    # The peer asks 0.3 s after a key frame; re-encoded key frames otherwise
    # come every 2 s, the encoder's only every 10 s.
    sim = sim_factory("--pli-after", "2")
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    v = publish(sim, port, BFRAMES + ["-g", str(10 * FPS)])
    assert any(t.startswith(REENCODING) for t in b.err.texts())
    assert len(v["plis_sent"]) == 1
    asked = v["plis_sent"][0]
    answered = [t - asked for t in v["idr_arrivals"] if t > asked]
    assert answered and answered[0] < 0.6, (asked, v["idr_arrivals"])
    assert v["b_frames"] == 0


@pytest.mark.parametrize("mode", ["auto", "never"])
def test_picture_loss_mid_gop_in_pass_through(sim, bridge_factory, mode):
    # x264's default key-frame interval (250 frames, 8.3 s), no B-frames: the
    # feed is forwarded, and the request 4 s into the interval is answered by
    # a key frame the bridge makes (auto) or by the encoder's own, 4.3 s on (never).
    port = free_port()
    args = [] if mode == "auto" else ["--video-reencode", mode]
    b = start_bridge(bridge_factory, sim, port, *args)
    wait_listening(b)
    enc = ffmpeg_publish(port, 12, extra_video=["-g", "250", "-bf", "0"])
    sim.wait_for(lambda s: video(sim).get("frames_decoded", 0) >= 4 * FPS, timeout=30, what="4 s of pictures")
    asked = sim.request_key_frame()
    assert asked.get("sent"), asked
    sim.wait_for(lambda s: any(t > asked["sent_at"] for t in video(sim)["idr_arrivals"]), timeout=15,
                 what="a key frame after the request")
    assert enc.wait(timeout=40) == 0, enc.stderr.read().decode()
    v = video(sim)
    answered = min(t for t in v["idr_arrivals"] if t > asked["sent_at"]) - asked["sent_at"]
    assert not any(t.startswith("Video: ") for t in b.err.texts()), b.err.texts()
    assert v["decode_errors"] == 0
    figure(f"key_frame_on_request_{mode}", seconds=round(answered, 3))
    if mode == "auto":
        assert answered < 0.5, answered
    else:
        assert answered > 3.0, answered
