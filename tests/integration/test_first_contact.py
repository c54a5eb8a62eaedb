"""End to end: what a new user sees when something is wrong — a listen
address that cannot be used, a platform that refuses or does not answer, a
feed the meeting cannot show — and the command line's own answers."""

import re
import socket
import subprocess
import time

import pytest

from bridge import RawPublisher, encode_flv, ffmpeg_publish, figure, free_port, start_bridge, wait_listening
from simclient import SimApi

FPS = 30


def frames(sim):
    call = SimApi.last_call(sim.status())
    return call["video"]["frames_decoded"] if call else 0


# ---- the RTMP listener ------------------------------------------------------

def test_busy_listen_port_ends_the_bridge_before_any_request(sim, bridge_factory):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        t0 = time.monotonic()
        b = start_bridge(bridge_factory, sim, port)
        assert b.wait(timeout=10) == 1
        figure("listen_port_busy", exit_status=1, exit_after_s=round(time.monotonic() - t0, 3), rest_requests=0)
    assert b.err.texts() == [f"RTMP server not started: rtmp://127.0.0.1:{port}: Address already in use"]
    assert sim.status()["requests"] == []


def test_unresolvable_listen_host_ends_the_bridge_before_any_request(sim, bridge_factory):
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", "rtmp://no-such-host.invalid:1935",
                       sim.api_key)
    assert b.wait(timeout=30) == 1
    texts = b.err.texts()
    assert len(texts) == 1 and texts[0].startswith("RTMP server not started: rtmp://no-such-host.invalid:1935: ")
    assert len(texts[0]) > len("RTMP server not started: rtmp://no-such-host.invalid:1935: ")
    assert sim.status()["requests"] == []


@pytest.mark.parametrize("addr", ["127.0.0.1:1935", "rtmp://127.0.0.1:99999"])
def test_unparsable_listen_address_is_a_command_line_problem(sim, bridge_factory, addr):
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", addr, sim.api_key)
    assert b.wait(timeout=10) == 2
    err = "\n".join(b.err.lines)
    assert err.startswith("Error: --rtmp-listen-addr: "), err
    assert "feedgate [flags] $API_KEY|$GUEST_LINK" in err
    assert sim.status()["requests"] == []


def test_encoder_connecting_before_the_call_is_up_is_served_once_it_is(sim_factory, bridge_factory):
    # The room becomes ready only after three polls: the encoder connects
    # while the bridge is still waiting for it.
    sim = sim_factory("--ready-after", "3")
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    b.err.wait_for(r"Waiting for room to become ready", timeout=20)
    seconds = 6
    enc = ffmpeg_publish(port, seconds)
    started = time.monotonic()
    wait_listening(b)
    listening_at = b.err.times[b.err.wait_for(r"RTMP server listening: ")]
    assert started < listening_at, "the encoder must have connected before the listener served"
    assert enc.wait(timeout=seconds + 40) == 0, enc.stderr.read().decode()
    due = seconds * FPS - int(0.150 * FPS) - 1
    sim.wait_for(lambda s: frames(sim) >= int(0.9 * due), timeout=20, what="the early encoder's frames")
    texts = b.err.texts()
    assert texts.index("Webrtc connected. Starting feedgate") < texts.index("New Client connected")
    figure("early_encoder", waited_in_accept_queue_s=round(listening_at - started, 2),
           frames_decoded=frames(sim), due=due)
    assert texts.count("RTMP server listening:  " + f"rtmp://127.0.0.1:{port}") == 1


# ---- failures name their reason ---------------------------------------------

def test_refused_and_unknown_guest_token_say_why(sim, bridge_factory):
    closed = free_port()
    cases = [
        ([f"http://127.0.0.1:{closed}", sim.api_key],
         f'Post "http://127.0.0.1:{closed}/rooms": connection refused'),
        ([sim.url, f"{sim.url}/join?guest=no-such-token"],
         "the platform does not know the guest token or the room, or it has expired (HTTP 404 Not Found)"),
    ]
    for (endpoint, arg), reason in cases:
        b = bridge_factory("--api-endpoint", endpoint, "--rtmp-listen-addr", "rtmp://127.0.0.1:0", arg)
        assert b.wait(timeout=20) == 1
        assert b.err.texts() == ["Failed to get room", "Reason: " + reason]


def test_platform_that_accepts_and_never_answers_ends_within_the_request_bound(bridge_factory):
    # The kernel completes the connection; nobody ever reads or answers it.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        url = f"http://127.0.0.1:{silent.getsockname()[1]}"
        t0 = time.monotonic()
        b = bridge_factory("--api-endpoint", url, "--rtmp-listen-addr", "rtmp://127.0.0.1:0", "some-key")
        assert b.wait(timeout=60) == 1
        took = time.monotonic() - t0
    assert b.err.texts() == ["Failed to get room",
                             f'Reason: Post "{url}/rooms": timed out: no complete answer within 30 s']
    assert 29.0 < took < 40.0, took
    figure("rest_silent_server", exit_status=1, exit_after_s=round(took, 2))


def test_unreachable_signaling_endpoint_says_which(sim_factory, bridge_factory):
    closed = free_port()
    sim = sim_factory("--signaling-url", f"ws://127.0.0.1:{closed}/tarn")
    b = start_bridge(bridge_factory, sim, free_port())
    assert b.wait(timeout=30) == 1
    texts = b.err.texts()
    assert texts[-2:] == ["Failed to call: Failed to connect",
                          f"Reason: the signaling connection to ws://127.0.0.1:{closed}/tarn could not be opened "
                          "(the conference client's warnings on standard output say why)"]
    assert any(f"Failed to connect to ws://127.0.0.1:{closed}/tarn" in line for line in b.out.lines)


# ---- the feed ---------------------------------------------------------------

def ffmpeg_encoder(port, seconds, video_args):
    """A real encoder publishing ffmpeg's test pattern in real time with the
    given video settings, as a user would leave them otherwise."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
           "-i", "testsrc2=size=640x360:rate=30", "-t", str(seconds)] + video_args + \
          ["-f", "flv", f"rtmp://127.0.0.1:{port}/live/key"]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


FEED_CASES = {
    # x264 as its defaults leave it: High profile with B-frames, forwarded as
    # they are (re-encoding, which would take care of them, turned off).
    "x264-defaults": (["-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "30"],
                      [r"^Publisher: H\.264 High 3\.0, 640x360, 30 fps$", r"^Warning: the feed has B-frames "]),
    "x264-5s-gop": (["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                     "-g", "150", "-sc_threshold", "0"],
                    [r"^Publisher: H\.264 High 3\.0, 640x360, 30 fps$", r"^Warning: no key frame for more than 4 s"]),
    "sorenson": (["-c:v", "flv"],
                 [r"^Unsupported video codec Sorenson H\.263 \(FLV codec id 2\): only H\.264 is forwarded$"]),
}


@pytest.mark.parametrize("case", list(FEED_CASES))
def test_real_encoder_feed_lines(sim, bridge_factory, case):
    video_args, expected = FEED_CASES[case]
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--video-reencode", "never")
    wait_listening(b)
    enc = ffmpeg_encoder(port, 6, video_args)
    assert enc.wait(timeout=60) == 0, enc.stderr.read().decode()
    b.err.wait_for(r" Failed to read packet:", timeout=20)
    texts = b.err.texts()
    feed_lines = [t for t in texts if t.startswith(("Publisher:", "Warning: the feed", "Warning: no key frame",
                                                    "Warning: the publisher", "Unsupported video codec"))]
    assert len(feed_lines) == len(expected), texts
    for line, pattern in zip(feed_lines, expected):
        assert re.search(pattern, line), (pattern, line)


def test_scripted_hevc_and_key_frame_before_configuration(sim, bridge_factory, tmp_path):
    port = free_port()
    # With re-encoding off an HEVC feed is refused by name (re-encoded HEVC
    # feeds are in test_coded_feeds.py).
    b = start_bridge(bridge_factory, sim, port, "--video-reencode", "never")
    wait_listening(b)
    # HEVC in enhanced RTMP, as OBS 30 or a newer ffmpeg send it: sequence
    # start, then coded frames (FourCC hvc1).
    pub = RawPublisher(port).handshake().publish()
    pub.wait_publishing()
    pub.video(bytes([0x90]) + b"hvc1" + bytes(23), ts=0)
    for i in range(30):
        pub.video(bytes([0x91 if i == 0 else 0xA1]) + b"hvc1" + bytes(3) + bytes([0, 0, 0, 3, 0x26, 0x01, 0xAF]),
                  ts=33 * i)
    pub.finish()
    b.err.wait_for(r" Failed to read packet:", timeout=20)
    # H.264 whose decoder configuration never came: the encoded key frames alone.
    tags = [t for t in encode_flv(str(tmp_path / "clip.flv"), 2) if t[1][1] == 1]
    pub = RawPublisher(port).handshake().publish()
    pub.wait_publishing()
    for ts, body in tags:
        pub.video(body, ts=ts)
    pub.finish()
    b.err.wait_for(r" Failed to read packet:", timeout=20, start=b.err.wait_for(r" Failed to read packet:") + 1)
    texts = b.err.texts()
    assert texts.count("Unsupported video codec HEVC (hvc1): only H.264 is forwarded") == 1
    assert texts.count("Warning: the publisher sent a key frame before any decoder configuration: nothing it "
                       "sends is decodable until the encoder sends one") == 1
    assert not [t for t in texts if t.startswith("Publisher:")]


# ---- the command line ---------------------------------------------------------

def test_version_and_unknown_flag(sim, bridge_factory):
    b = bridge_factory("--version")
    assert b.wait(timeout=10) == 0
    assert re.fullmatch(r"feedgate \d+\.\d+\.\d+ \(\S+\)", b.out.lines[0]), b.out.lines
    b = bridge_factory("--api-endpoint", sim.url, "--no-such-flag")
    assert b.wait(timeout=10) == 2
    assert b.err.lines[0] == "Error: unknown flag --no-such-flag"
    assert sim.status()["requests"] == []
