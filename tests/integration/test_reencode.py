"""End to end: --video-reencode with real encoders and the simulator's aiortc
peer, which reports what it decodes (pixel format, SPS profiles, B pictures)."""

import os
import time

import pytest

from bridge import (SANITIZED, RawPublisher, encode_clip, encode_flv, ffmpeg_publish, ffmpeg_publish_file, figure, free_port,
                    proc_stats, rtmp_message, start_bridge, wait_listening)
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


def test_large_key_frames_at_one_time_keep_memory_bounded(sim, bridge_factory, tmp_path):
    # A real 720p key frame padded with filler data to 4 MiB, sent flat out,
    # every copy stamped at time 0: the re-encoder's lag says nothing, so only
    # its byte bound (32 MiB) holds the memory. FEEDGATE_REENCODE_FLOOD_MIB
    # sends more.
    unit_bytes = 4 << 20
    copies = int(os.environ.get("FEEDGATE_REENCODE_FLOOD_MIB", "800")) // 4
    tags = encode_flv(str(tmp_path / "key.flv"), 1, size="1280x720")
    config = next(body for _, body in tags if body[1] == 0)
    key = next(body for _, body in tags if body[0] == 0x17 and body[1] == 1)
    filler = unit_bytes - len(key) - 4
    padded = key + filler.to_bytes(4, "big") + b"\x0c" + b"\xff" * (filler - 2) + b"\x80"
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--video-reencode", "always")
    wait_listening(b)
    pid = b.proc.pid
    before = proc_stats(pid)["rss_kb"]
    pub = RawPublisher(port)
    pub.chunk_size = 1 << 16
    pub.handshake().publish()
    pub.video(config, ts=0)
    message = rtmp_message(6, 9, 1, padded, ts=0, chunk=pub.chunk_size)  # what pub.video sends, made once
    peak = before
    t0 = time.monotonic()
    for i in range(copies):
        pub.send(message)
        if i % 8 == 0:
            peak = max(peak, proc_stats(pid)["rss_kb"])
    sent_s = time.monotonic() - t0
    at_end = proc_stats(pid)["rss_kb"]
    b.err.wait_for(r"Video re-encoder holds \d+ MiB of the feed waiting: dropping frames up to the next key frame")
    for _ in range(10):  # what the bridge still reads after the last send
        peak = max(peak, proc_stats(pid)["rss_kb"])
        time.sleep(0.05)
    pub.close()
    lines = [t for t in b.err.texts() if t.startswith("Video re-encoder ")]
    figure("reencode_4mib_key_frames_at_time_0", sent_mib=copies * unit_bytes >> 20, sent_s=round(sent_s, 2),
           rss_kb_before=before, rss_kb_at_last_send=at_end, rss_kb_peak=peak, lines=lines, sanitized=SANITIZED)
    assert len(lines) == 1 and lines[0].startswith("Video re-encoder holds"), lines
    assert b.proc.poll() is None
    # The bound and what is on its way around it (the unit in the decoder,
    # the message being read, x264 and the decoder at 720p): far from what
    # was sent. Under a sanitizer freed memory waits in quarantine.
    if not SANITIZED:
        assert peak - before < 160 * 1024, (before, peak)


@pytest.mark.slow
def test_an_8192x8192_feed_is_forwarded_as_it_is(sim, bridge_factory, tmp_path):
    # Over the re-encoder's picture limit (4096x2304): forwarded, one line,
    # the bridge's memory that of forwarding. Slow: x264 takes about 12 s for
    # the 2 s clip on this machine.
    clip = str(tmp_path / "8192.flv")
    encode_clip(clip, 2, "8192x8192", "20M", preset="ultrafast")
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--video-reencode", "always")
    wait_listening(b)
    pid = b.proc.pid
    before = proc_stats(pid)["rss_kb"]
    enc = ffmpeg_publish_file(port, clip, loops=4)  # 10 s
    peak = before
    t0 = time.monotonic()
    while enc.poll() is None and time.monotonic() - t0 < 60:
        peak = max(peak, proc_stats(pid)["rss_kb"])
        time.sleep(0.2)
    assert enc.wait(timeout=30) == 0, enc.stderr.read().decode()
    # What reached the peer; its decoder, at this size, may not keep up nor
    # get every packet of its large key frames.
    due = int(0.8 * 10 * FPS)
    v = sim.wait_for(lambda s: video(sim).get("access_units", 0) >= due and video(sim), timeout=20,
                     what=f"{due} access units")
    texts = b.err.texts()
    figure("reencode_8192x8192_feed", published_s=round(time.monotonic() - t0, 1), rss_kb_before=before,
           rss_kb_peak=peak, access_units=v["access_units"], rtp_bytes=v["rtp_bytes"],
           packets_lost=v["packets_lost"], frames_decoded=v["frames_decoded"])
    assert sum(t.startswith("Video: the feed's pictures are 8192x8192, more than the re-encoder takes")
               for t in texts) == 1, texts
    assert not any(t.startswith("Video: re-encoding") for t in texts), texts
    if not SANITIZED:
        assert peak - before < 200 * 1024, (before, peak)

