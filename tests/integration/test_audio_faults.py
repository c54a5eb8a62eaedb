"""Hostile sound, end to end: the RTMP publisher of the tests sends real H.264
with real audio (Opus packets from libopus, AAC frames from ffmpeg) and one
fault in it, to the built feedgate with --audio; the simulator's media peer
counts what arrived of both tracks. Each test prints its outcome as a
"FIGURE name: ..." line."""

import subprocess
import time

import pytest

from bridge import (RawPublisher, encode_clip, figure, flv_tags, free_port, ogg_packets, proc_stats, start_bridge,
                    wait_listening)
from simclient import SimApi

FPS = 30
OPUS_PER_S = 50
# What may be missing at the end: the jitter delay's worth is still held when
# the publisher ends (and dropped), and the peer decodes a picture only once
# the next one's first packet is in.
END_S = 0.150 + 0.15
AUDIO, VIDEO = 8, 9


def opus_packets(tmp_path, seconds):
    """Real 20 ms Opus packets of a 440 Hz tone (libopus at 64 kbit/s)."""
    path = str(tmp_path / "tone.opus")
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-t", str(seconds), "-c:a", "libopus", "-b:a", "64k",
                    "-frame_duration", "20", path], check=True, timeout=60)
    return [p for p in ogg_packets(path) if not p.startswith((b"OpusHead", b"OpusTags"))]


def padded_to(packet, size):
    """The same Opus frame as a code-3 packet (one frame, CBR) with padding
    that makes it `size` bytes: still a well-formed packet (RFC 6716 3.2.5)."""
    frame = packet[1:]
    padding = size - 3 - len(frame)
    while 2 + padding // 254 + 1 + len(frame) + padding > size:
        padding -= 1
    lengths = bytes([255] * (padding // 254) + [padding % 254])
    out = bytes([packet[0] | 0x03, 0x41]) + lengths + frame + bytes(padding)
    assert len(out) == size, len(out)
    return out


def av_clip(tmp_path, seconds):
    """(video tags, AAC config body, AAC frame tags) of an ffmpeg x264 + AAC clip."""
    path = str(tmp_path / "clip.flv")
    encode_clip(path, seconds, "320x240", "400k")
    video, config, aac = [], None, []
    for kind, ts, body in flv_tags(path):
        if kind == VIDEO:
            video.append((ts, body))
        elif kind == AUDIO and body[1] == 0 and config is None:
            config = body
        elif kind == AUDIO and body[1] == 1:
            aac.append((ts, body))
    return video, config, aac


def frames_in(video):
    return sum(1 for _, body in video if body[1] == 1)  # AVC NALU tags, not the decoder config


def publish(port, schedule):
    """Sends (send at s, tag type, timestamp ms, body) in real time, in order
    of their send times; returns when the bridge has closed the session:
    True, or False when it did so before everything was sent."""
    pub = RawPublisher(port).handshake().publish()
    pub.wait_publishing()
    start = time.monotonic()
    try:
        for at, kind, ts, body in sorted(schedule, key=lambda x: (x[0], x[1])):
            wait = start + at - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            (pub.video if kind == VIDEO else pub.audio)(body, ts)
    except (BrokenPipeError, ConnectionResetError):
        pub.close()
        return False
    pub.finish()
    return True


def in_real_time(tags, kind):
    return [(ts / 1000, kind, ts, body) for ts, body in tags]


def arrived(sim, settle=1.0, timeout=10.0):
    """The call as the peer has it once its counts have not changed for
    `settle` seconds (what the bridge sent has all come in), or after `timeout`."""
    def counts(c):
        return c and (c["video"]["frames_decoded"], c["audio"]["rtp_packets"], c["audio"]["frames_decoded"])
    deadline = time.monotonic() + timeout
    last, since = None, time.monotonic()
    while True:
        c = SimApi.last_call(sim.status())
        now = time.monotonic()
        if counts(c) != last:
            last, since = counts(c), now
        if now - since >= settle or now >= deadline:
            return c
        time.sleep(0.1)


@pytest.mark.parametrize("size", [4000, 1 << 20], ids=["4000_bytes", "1_MiB"])
def test_an_oversized_opus_packet_is_refused_and_the_call_goes_on(sim, bridge_factory, tmp_path, size):
    """One well-formed Opus packet padded far past what one RTP packet carries,
    a second into 4 s of Opus and H.264: it is skipped with one line, and the
    picture and the rest of the sound arrive."""
    seconds = 4
    opus = opus_packets(tmp_path, seconds)
    bad = OPUS_PER_S
    opus[bad] = padded_to(opus[bad], size)
    video, _, _ = av_clip(tmp_path, seconds)
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    audio = [(20 * i, bytes([0x91]) + b"Opus" + p) for i, p in enumerate(opus)]
    whole = publish(port, in_real_time(video, VIDEO) + in_real_time(audio, AUDIO))
    frames_due = frames_in(video) - int(END_S * FPS)
    audio_due = len(opus) - 1 - int(END_S * OPUS_PER_S)
    c = arrived(sim)
    v, a = c["video"], c["audio"]
    lines = [t for t in b.err.texts() if "Opus" in t]
    figure(f"oversized_opus_{size}", video_frames=v["frames_decoded"], video_sent=frames_in(video),
           audio_packets=a["rtp_packets"], audio_sent=len(opus), session_whole=whole,
           bridge_running=b.proc.poll() is None, lines=lines)
    assert whole and b.proc.poll() is None, "the session or the call ended: " + "\n".join(b.err.texts()[-4:])
    assert v["frames_decoded"] >= frames_due, f"{v['frames_decoded']} of {frames_in(video)} frames arrived"
    assert a["rtp_packets"] >= audio_due, f"{a['rtp_packets']} of {len(opus)} Opus packets arrived"
    assert a["rtp_packets"] <= len(opus) - 1
    assert len(lines) == 1 and lines[0].startswith(f"Skipping an Opus packet of {size} bytes"), lines


def test_audio_clock_jumps_do_not_cost_video(sim, bridge_factory, tmp_path):
    """AAC whose timestamps jump 3 h ahead 1.5 s into 5 s of H.264 and back to
    the picture's clock at 3 s: every picture arrives, the sound carries on."""
    seconds = 5
    video, config, aac = av_clip(tmp_path, seconds)
    jump_ms = 3 * 3600 * 1000
    audio = [(0, AUDIO, 0, config)]
    audio += [(ts / 1000, AUDIO, ts + jump_ms if 1500 <= ts < 3000 else ts, body) for ts, body in aac]
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    publish(port, in_real_time(video, VIDEO) + audio)
    frames_due = frames_in(video) - int(END_S * FPS)
    c = arrived(sim)
    v, a = c["video"], c["audio"]
    over = [t for t in b.err.texts() if t.startswith("Jitter buffer over its bound")]
    sound_due = int((seconds - END_S) * OPUS_PER_S)
    figure("audio_clock_jumps", video_frames=v["frames_decoded"], video_sent=frames_in(video),
           audio_frames=a["frames_decoded"], audio_due=sound_due, over_bound_lines=len(over))
    assert v["frames_decoded"] >= frames_due, f"{v['frames_decoded']} of {frames_in(video)} frames arrived"
    assert not over, over
    assert a["frames_decoded"] >= 0.9 * sound_due, f"{a['frames_decoded']} of {sound_due} audio frames"
    assert a["rms"] == pytest.approx(0.125 / 2 ** 0.5, rel=0.15)


def test_audio_far_ahead_of_real_time_is_cut_back(sim, bridge_factory, tmp_path):
    """Real AAC frames stamped 990 ms apart (just under the 1 s a transcoder
    calls a jump), sent 200 a second beside 4 s of H.264 in real time: the
    meeting gets no more sound than real time would give it, and the picture
    keeps its rate."""
    seconds = 4
    video, config, aac = av_clip(tmp_path, seconds)
    rate, step_ms = 200, 990
    count = int((seconds - 1) * rate)
    frames = [aac[i % len(aac)][1] for i in range(count)]
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--audio")
    wait_listening(b)
    cpu0 = proc_stats(b.proc.pid)["cpu_s"]
    schedule = in_real_time(video, VIDEO) + [(0, AUDIO, 0, config)]
    schedule += [(0.5 + i / rate, AUDIO, 500 + step_ms * i, body) for i, body in enumerate(frames)]
    t0 = time.monotonic()
    publish(port, schedule)
    took = time.monotonic() - t0
    cpu = proc_stats(b.proc.pid)["cpu_s"] - cpu0
    frames_due = frames_in(video) - int(END_S * FPS)
    c = arrived(sim)
    v, a = c["video"], c["audio"]
    lines = [t for t in b.err.texts() if "real time" in t]
    figure("audio_ahead_of_real_time", aac_tags=count, opus_packets=a["rtp_packets"], seconds=round(took, 1),
           video_frames=v["frames_decoded"], video_sent=frames_in(video), bridge_cpu_s=round(cpu, 2), lines=lines)
    # Real time for the whole publish, and the few seconds ahead of it that
    # a burst may run.
    assert a["rtp_packets"] <= (took + 5) * OPUS_PER_S, f"{a['rtp_packets']} Opus packets in {took:.1f} s"
    assert v["frames_decoded"] >= frames_due, f"{v['frames_decoded']} of {frames_in(video)} frames arrived"
    assert len(lines) == 1, lines
