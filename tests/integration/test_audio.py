"""End to end with sound: real encoders publish AAC (or MP3) with H.264 to the
built feedgate, whose audio reaches the simulator's media peer as Opus; the
peer decodes it and measures the tone, and finds the beeps and flashes of a
sync pattern."""

import statistics
import subprocess
import time

import pytest

from bridge import (RawPublisher, encode_flv, figure, free_port, ogg_packets, rtmp_message, start_bridge,
                    wait_listening)
from simclient import SimApi

DELAY_S = 0.150
OPUS_FRAMES_PER_S = 50
SYNC_LIMIT_MS = 40.0


def publish(port, seconds, audio_input, audio_codec, video="testsrc2=size=320x240:rate=30"):
    """ffmpeg's x264 with the given lavfi audio source and audio codec flags, in real time."""
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", video, "-f", "lavfi", "-i", audio_input, "-t", str(seconds),
           "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", "30", "-pix_fmt", "yuv420p",
           *audio_codec, "-f", "flv", f"rtmp://127.0.0.1:{port}/live/key"]
    enc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert enc.wait(timeout=seconds + 30) == 0, enc.stderr.read().decode()


def call(sim):
    return SimApi.last_call(sim.status())


def wait_audio(sim, frames, timeout=20.0):
    return sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["audio"].get("frames_decoded", 0) >= frames
                        and c, timeout=timeout, what=f"{frames} decoded audio frames")


# (name, lavfi audio source, ffmpeg audio flags, Opus channels, RMS of the tone per channel)
TONES = [
    # ffmpeg's defaults: its sine source is mono, 1/8 of full scale.
    ("ffmpeg_aac", "sine=frequency=440:sample_rate=48000", ["-c:a", "aac"], 1, 0.125 / 2 ** 0.5),
    # What OBS sends by default: AAC, 48 kHz stereo, 160 kbit/s.
    ("obs_like_aac_stereo_160k", "aevalsrc=0.25*sin(2*PI*440*t)|0.25*sin(2*PI*440*t):s=48000",
     ["-c:a", "aac", "-b:a", "160k", "-ac", "2"], 2, 0.25 / 2 ** 0.5),
    # 44.1 kHz, resampled by the bridge.
    ("aac_44100", "sine=frequency=440:sample_rate=44100", ["-c:a", "aac", "-b:a", "96k"], 1, 0.125 / 2 ** 0.5),
]


@pytest.mark.parametrize("name,source,codec,channels,tone_rms", TONES, ids=[t[0] for t in TONES])
def test_aac_arrives_as_opus_with_the_tone(sim, bridge_factory, name, source, codec, channels, tone_rms):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    seconds = 6
    publish(port, seconds, source, codec)
    expected = int((seconds - DELAY_S) * OPUS_FRAMES_PER_S)
    c = wait_audio(sim, int(0.9 * expected))
    a, v = c["audio"], c["video"]
    figure(f"audio_{name}", frames=a["frames_decoded"], expected=expected, sample_rate=a["sample_rate"],
           channels=a["channels"], rms=a["rms"], level_dbfs=a["level_dbfs"])
    assert a["frames_decoded"] <= expected + OPUS_FRAMES_PER_S  # nothing made up
    assert a["sample_rate"] == 48000
    assert a["channels"] == channels
    assert a["rms"] == pytest.approx(tone_rms, rel=0.15)  # about ±1.2 dB
    assert v["frames_decoded"] >= 0.9 * (seconds - DELAY_S) * 30 and v["decode_errors"] == 0
    assert not [t for t in b.err.texts() if "AAC" in t or "Audio" in t]


def test_without_the_flag_the_audio_track_stays_silent(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    publish(port, 4, "sine=frequency=440:sample_rate=48000", ["-c:a", "aac"])
    c = sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 90 and c,
                     what="90 decoded frames")
    assert c["audio"]["rtp_packets"] == 0
    assert c["audio"]["frames_decoded"] == 0


def test_mp3_is_named_once_and_not_forwarded(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    publish(port, 4, "sine=frequency=440:sample_rate=44100", ["-c:a", "libmp3lame"])
    sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["video"]["frames_decoded"] >= 90,
                 what="90 decoded frames")
    b.err.wait_for(r"Failed to read packet:", timeout=10)
    assert b.err.texts().count("Audio format MP3 is not forwarded") == 1
    assert call(sim)["audio"]["rtp_packets"] == 0


def test_beeps_stay_with_the_flashes(sim, bridge_factory):
    """A pattern that flashes white for 100 ms and beeps at 1 kHz at the same
    moments, once a second; the peer times the flash by the arrival of its
    picture and the beep by the arrival of its audio packet."""
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    seconds = 10
    video = ("color=c=black:s=320x240:r=30,"
             "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(mod(t,1),0.1)'")
    audio = "aevalsrc='0.5*sin(2*PI*1000*t)*lt(mod(t,1),0.1)':s=48000"
    publish(port, seconds, audio, ["-c:a", "aac", "-b:a", "128k"], video=video)
    c = wait_audio(sim, int(0.9 * (seconds - DELAY_S) * OPUS_FRAMES_PER_S))
    offsets = c["av_offsets_ms"]
    assert len(c["video"]["flashes"]) >= seconds - 1, c["video"]["flashes"]
    assert len(offsets) >= seconds - 1, (c["video"]["flashes"], c["audio"]["beeps"])
    figure("av_sync", events=len(offsets), median_ms=statistics.median(offsets),
           min_ms=min(offsets), max_ms=max(offsets))
    assert max(abs(o) for o in offsets) <= SYNC_LIMIT_MS, offsets


def test_opus_from_the_encoder_is_forwarded(sim, bridge_factory, tmp_path):
    """Enhanced RTMP Opus tags (sound format 9, FourCC "Opus") scripted from
    real Opus packets (ffmpeg's libopus), with real H.264: the peer decodes
    the tone that went in, and the bridge re-encodes nothing."""
    ogg = str(tmp_path / "tone.opus")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", "5", "-c:a", "libopus", "-b:a", "64k",
                    "-frame_duration", "20", str(tmp_path / "tone.opus")], check=True, timeout=60)
    opus = [p for p in ogg_packets(ogg) if not p.startswith((b"OpusHead", b"OpusTags"))]
    video = encode_flv(str(tmp_path / "video.flv"), 5)
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    pub = RawPublisher(port).handshake().publish()
    pub.wait_publishing()
    start = time.monotonic()
    audio = [(20 * i, bytes([0x91]) + b"Opus" + p) for i, p in enumerate(opus)]
    tags = sorted([(ts, 8, body) for ts, body in audio] + [(ts, 9, body) for ts, body in video])
    for ts, kind, body in tags:  # in real time, as an encoder would
        wait = start + ts / 1000 - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if kind == 9:
            pub.video(body, ts)
        else:
            pub.send(rtmp_message(4, 8, 1, body, ts=ts))
    c = wait_audio(sim, int(0.9 * (len(opus) - DELAY_S * OPUS_FRAMES_PER_S)))
    pub.finish()
    a = c["audio"]
    figure("audio_opus_forwarded", frames=a["frames_decoded"], sent=len(opus), rms=a["rms"])
    assert a["frames_decoded"] <= len(opus)
    assert a["sample_rate"] == 48000
    assert a["rms"] == pytest.approx(0.125 / 2 ** 0.5, rel=0.15)
    assert a["rtp_bytes"] == pytest.approx(sum(len(p) for p in opus[:a["rtp_packets"]]), rel=0.01)
    assert not [t for t in b.err.texts() if "Opus" in t or "Audio" in t]


def test_sound_with_a_reencoded_picture(sim, bridge_factory):
    """x264's defaults (B-frames, 40 frames of look-ahead): the picture goes
    through the re-encoder, the sound beside it must all still arrive."""
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    seconds = 8
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re",
           "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i",
           "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:v", "libx264", "-pix_fmt", "yuv420p",
           "-c:a", "aac", "-f", "flv", f"rtmp://127.0.0.1:{port}/live/key"]
    assert subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=seconds + 60).returncode == 0
    expected = int((seconds - DELAY_S) * OPUS_FRAMES_PER_S)
    c = wait_audio(sim, int(0.9 * expected))
    a = c["audio"]
    figure("audio_with_reencoded_video", frames=a["frames_decoded"], expected=expected, rms=a["rms"],
           video_frames=c["video"]["frames_decoded"])
    assert a["rms"] == pytest.approx(0.125 / 2 ** 0.5, rel=0.15)
