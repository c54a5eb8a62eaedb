"""SRT ingest end to end: ffmpeg publishing MPEG-TS over srt:// at its
defaults, with sound, into the built feedgate beside its RTMP listener;
callers with the wrong passphrase, the wrong streamid or while another
publisher is served are each refused with one line; HEVC and AV1 feeds
re-encoded to H.264, or refused by name under --video-reencode never."""

import re
import subprocess

import pytest

from bridge import ffmpeg_publish, figure, free_port, wait_listening
from simclient import SimApi

FPS = 30
DELAY_S = 0.150
OPUS_FRAMES_PER_S = 50
KEY = "srt-stream-key"
PASSPHRASE = "correct-horse-battery"


def srt_url(port, streamid=KEY, passphrase=PASSPHRASE):
    # ffmpeg 5.1 takes both values as written, without undoing %-escapes.
    url = f"srt://127.0.0.1:{port}?streamid={streamid}"
    return url + f"&passphrase={passphrase}" if passphrase else url


def ffmpeg_srt(url, seconds, rate=FPS):
    """ffmpeg's test pattern and a tone, x264 and AAC in MPEG-TS, in real time,
    with ffmpeg's SRT defaults (caller mode, libsrt's 120 ms latency)."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", f"testsrc2=size=640x360:rate={rate}",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", str(seconds),
           "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", str(rate), "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-b:a", "64k", "-f", "mpegts", url]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def last_call(sim):
    return SimApi.last_call(sim.status())


def start_srt_bridge(bridge_factory, sim, srt_port, rtmp_port, *extra):
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmp://127.0.0.1:{rtmp_port}",
                       "--srt-listen-addr", f"srt://127.0.0.1:{srt_port}", "--stream-key", KEY, *extra,
                       sim.api_key, env={"FEEDGATE_SRT_PASSPHRASE": PASSPHRASE, "PATH": "/usr/bin:/bin"})
    wait_listening(b)
    b.err.wait_for(r"SRT server listening: srt://127\.0\.0\.1:", 10)
    return b


def refused_at_once(url):
    """A caller that the bridge turns away: ffmpeg gives up without publishing."""
    enc = ffmpeg_srt(url, 2)
    assert enc.wait(timeout=30) != 0


def test_ffmpeg_over_srt_with_sound_while_wrong_callers_are_refused(sim, bridge_factory):
    srt_port, rtmp_port = free_port(), free_port()
    b = start_srt_bridge(bridge_factory, sim, srt_port, rtmp_port, "--audio")
    seconds = 10
    enc = ffmpeg_srt(srt_url(srt_port), seconds)
    sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= FPS, timeout=20,
                 what="the first second of the SRT feed")
    # While it is served: the wrong passphrase, the wrong key (in both
    # streamid forms), a second right caller, and an RTMP publisher.
    refused_at_once(srt_url(srt_port, passphrase="not the passphrase"))
    b.err.wait_for(r"^.*SRT connection refused: wrong passphrase$", 10)
    refused_at_once(srt_url(srt_port, streamid="wrong-key"))
    b.err.wait_for(r"Publisher refused: wrong stream key$", 10)
    refused_at_once(srt_url(srt_port, streamid="#!::r=wrong-key,m=publish"))
    refused_at_once(srt_url(srt_port))
    b.err.wait_for(r"Publisher refused: another publisher is being served$", 10)
    rtmp = ffmpeg_publish(rtmp_port, 2, stream=KEY)
    rtmp.wait(timeout=30)
    assert enc.wait(timeout=seconds + 20) == 0, enc.stderr.read().decode()
    due = seconds * FPS - (int(DELAY_S * FPS) + 1)
    expected_audio = int((seconds - DELAY_S) * OPUS_FRAMES_PER_S)
    c = sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 0.95 * due
                     and c["audio"].get("frames_decoded", 0) >= 0.9 * expected_audio and c,
                     timeout=15, what=f"95 % of {due} frames and 90 % of {expected_audio} audio frames")
    v, a = c["video"], c["audio"]
    figure("srt_ffmpeg", frames=v["frames_decoded"], due=due, decode_errors=v["decode_errors"],
           audio_frames=a["frames_decoded"], audio_expected=expected_audio, rms=a["rms"])
    assert v["decode_errors"] == 0
    assert a["rms"] == pytest.approx(0.125 / 2 ** 0.5, rel=0.15)
    texts = b.err.texts()
    # One line each; the burst of the limiter (1) then counts the rest.
    assert texts.count("SRT connection refused: wrong passphrase") == 1
    assert texts.count("Publisher refused: wrong stream key") == 1
    assert texts.count("Publisher refused: another publisher is being served") == 1
    for t in texts:
        assert PASSPHRASE not in t and KEY not in t, t
    b.signal()
    assert b.wait(timeout=10) == 0
    # The RTMP publisher was refused too: counted, and summed up at the end.
    assert [t for t in b.err.texts() if re.search(r'another publisher is being served": [1-9]\d* more', t)]


def test_srt_alone_takes_the_keyed_streamid_form(sim, bridge_factory):
    """Only --srt-listen-addr: no RTMP listener; OBS's "#!::r=KEY,m=publish"."""
    srt_port = free_port()
    b = bridge_factory("--api-endpoint", sim.url, "--srt-listen-addr", f"srt://127.0.0.1:{srt_port}",
                       "--stream-key", KEY, sim.api_key)
    b.err.wait_for(r"SRT server listening: ", 40)
    assert not [t for t in b.err.texts() if t.startswith("RTMP server listening")]
    seconds = 5
    enc = ffmpeg_srt(srt_url(srt_port, streamid=f"#!::r={KEY},m=publish", passphrase=None), seconds)
    assert enc.wait(timeout=seconds + 20) == 0, enc.stderr.read().decode()
    due = seconds * FPS - (int(DELAY_S * FPS) + 1)
    got = sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 0.95 * due
                       and c["video"]["frames_decoded"], timeout=15, what=f"95 % of {due} frames")
    figure("srt_keyed_streamid", frames=got, due=due)
    b.signal()
    assert b.wait(timeout=10) == 0


def test_two_percent_loss_on_the_encoders_leg_srt_beside_rtmp(sim, bridge_factory):
    """nftables drops 2 % of the encoder's packets to this bridge's ports
    (SRT's UDP, then RTMP's TCP); SRT sends the lost ones again within its
    latency, TCP within its own timers. Frames decoded for each feed, in turn."""
    srt_port, rtmp_port = free_port(), free_port()
    b = start_srt_bridge(bridge_factory, sim, srt_port, rtmp_port)
    table = f"fg_srt_loss_{b.proc.pid}"
    subprocess.run(["nft", "-f", "-"], check=True, input=(
        f"table inet {table} {{\n"
        f"  chain out {{ type filter hook output priority 0;\n"
        f"    udp dport {srt_port} numgen random mod 100 < 2 counter drop;\n"
        f"    tcp dport {rtmp_port} numgen random mod 100 < 2 counter drop; }}\n"
        f"}}\n").encode())
    seconds, due = 10, 10 * FPS - (int(DELAY_S * FPS) + 1)
    decoded = {}
    try:
        for name, start in (("srt", lambda: ffmpeg_srt(srt_url(srt_port), seconds)),
                            ("rtmp", lambda: ffmpeg_publish(rtmp_port, seconds, stream=KEY))):
            before = last_call(sim)["video"]["frames_decoded"]
            lines = len(b.err.lines)
            enc = start()
            assert enc.wait(timeout=seconds + 30) == 0, enc.stderr.read().decode()
            b.err.wait_for(r"Publisher left after", 20, start=lines)
            decoded[name] = last_call(sim)["video"]["frames_decoded"] - before
        rules = subprocess.run(["nft", "list", "table", "inet", table], capture_output=True, text=True).stdout
    finally:
        subprocess.run(["nft", "delete", "table", "inet", table], check=False)
    dropped = [int(n) for n in re.findall(r"counter packets (\d+)", rules)]
    figure("srt_rtmp_two_percent_loss", due=due, srt_frames=decoded["srt"], rtmp_frames=decoded["rtmp"],
           srt_packets_dropped=dropped[0], rtmp_packets_dropped=dropped[1],
           errors=last_call(sim)["video"]["decode_errors"])
    assert dropped[0] > 0 and dropped[1] > 0, rules
    assert decoded["srt"] >= 0.95 * due


CODED = {
    # x265 with its default B-frames; libaom in real time, which Debian's
    # ffmpeg muxes as a private data stream. A key frame every second.
    "hevc": (["-c:v", "libx265", "-x265-params", f"log-level=none:keyint={FPS}:min-keyint={FPS}"], "HEVC (hvc1)"),
    "av1": (["-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-g", str(FPS)], "AV1 (av01)"),
}


def ffmpeg_srt_coded(url, name, seconds):
    """The test pattern in HEVC or AV1, in MPEG-TS over srt://, in real time, no sound."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", f"testsrc2=size=640x360:rate={FPS}", "-t", str(seconds)] + CODED[name][0] + [
           "-pix_fmt", "yuv420p", "-f", "mpegts", url]
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


@pytest.mark.parametrize("name", list(CODED))
def test_hevc_and_av1_over_srt_are_reencoded_to_h264(sim, bridge_factory, name):
    srt_port, rtmp_port = free_port(), free_port()
    b = start_srt_bridge(bridge_factory, sim, srt_port, rtmp_port)
    seconds = 8
    enc = ffmpeg_srt_coded(srt_url(srt_port), name, seconds)
    assert enc.wait(timeout=seconds + 30) == 0, enc.stderr.read().decode()
    # Due: the frames the bridge read. ffmpeg closes the SRT connection as
    # soon as x265 has flushed the frames its lookahead held, and libsrt's
    # live mode drops what it had not sent yet.
    got = int(re.search(r": (\d+) frames", b.err.lines[b.err.wait_for(r"Publisher left after", 20)]).group(1))
    assert got >= 0.8 * seconds * FPS
    due = got - (int(DELAY_S * FPS) + 1)
    v = sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 0.95 * due
                     and c["video"], timeout=20, what=f"95 % of {due} frames")
    figure(f"srt_coded_{name}", frames=v["frames_decoded"], due=due, sent=seconds * FPS,
           decode_errors=v["decode_errors"])
    codec = CODED[name][1].split()[0]
    texts = b.err.texts()
    # The lines an enhanced-RTMP feed of the codec gets (test_coded_feeds.py).
    assert [t for t in texts if t.startswith("Video: ")] == [
        f"Video: the feed is {codec}, which the meeting's offer does not carry (it offers H.264): "
        "re-encoding it to H.264 (--video-reencode auto), which costs CPU time and adds latency; "
        "to avoid it, set the encoder to H.264 (OBS \"Video Encoder\" x264, ffmpeg -c:v libx264)"], texts
    assert any(t.startswith(f"Publisher: {codec} ") and ", 640x360, 30 fps" in t for t in texts), texts
    assert v["first_frame_keyframe"] is True
    assert v["decode_errors"] == 0
    assert v["b_frames"] == 0
    assert (v["width"], v["height"]) == (640, 360)
    b.signal()
    assert b.wait(timeout=10) == 0


@pytest.mark.parametrize("name", list(CODED))
def test_hevc_and_av1_over_srt_under_never_are_refused_by_name(sim, bridge_factory, name):
    srt_port, rtmp_port = free_port(), free_port()
    b = start_srt_bridge(bridge_factory, sim, srt_port, rtmp_port, "--video-reencode", "never")
    enc = ffmpeg_srt_coded(srt_url(srt_port), name, 3)
    assert enc.wait(timeout=40) == 0, enc.stderr.read().decode()
    b.err.wait_for(r"Failed to read packet:", 20)  # the session has read the whole feed
    texts = b.err.texts()
    assert texts.count(f"Unsupported video codec {CODED[name][1]}: only H.264 is forwarded") == 1, texts
    assert not any(t.startswith("Video: ") or t.startswith("Publisher: ") for t in texts), texts
    assert last_call(sim) is None or last_call(sim)["video"].get("frames_decoded", 0) == 0
