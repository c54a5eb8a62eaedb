"""Running the bridge for real, end to end: the stream key, the API key from
the environment or a file, leaving when the feed ends, the statistics lines
and the metrics endpoint."""

import os
import re
import socket
import subprocess
import time
import urllib.request

import pytest

from bridge import EXIT_BOUND_S, ffmpeg_publish, figure, free_port, start_bridge, wait_listening
from simclient import SimApi

FPS = 30
STREAM_KEY = "s3cret-stream-Key"
WRONG_KEY = "guessed-stream-key"


def frames(sim):
    call = SimApi.last_call(sim.status())
    return call["video"]["frames_decoded"] if call else 0


def env_with(**values):
    env = {k: v for k, v in os.environ.items() if not k.startswith("FEEDGATE_")}
    env.update(values)
    return env


def all_log_lines(b):
    return b.err.lines + b.out.lines


# ---- the stream key ---------------------------------------------------------

@pytest.mark.parametrize("source", ["flag", "env"])
def test_wrong_stream_key_is_refused_and_the_right_one_served(sim, bridge_factory, source):
    port = free_port()
    if source == "flag":
        b = start_bridge(bridge_factory, sim, port, "--stream-key", STREAM_KEY)
    else:
        b = start_bridge(bridge_factory, sim, port, env=env_with(FEEDGATE_STREAM_KEY=STREAM_KEY))
    wait_listening(b)

    wrong = ffmpeg_publish(port, 4, stream=WRONG_KEY)
    assert wrong.wait(timeout=30) != 0
    err = wrong.stderr.read().decode()
    assert "wrong stream key" in err, err  # ffmpeg prints the error status's description
    b.err.wait_for(r"Publisher refused: wrong stream key$", timeout=10)
    assert frames(sim) == 0
    call = SimApi.last_call(sim.status())
    assert call["video"]["rtp_packets"] == 0, "nothing of the refused publisher may reach the meeting"
    assert "New rtmp-conn created" not in b.err.texts()

    right = ffmpeg_publish(port, 5, stream=STREAM_KEY)
    assert right.wait(timeout=35) == 0, right.stderr.read().decode()
    published = 5 * FPS
    sim.wait_for(lambda s: frames(sim) >= int(0.9 * (published - 6)), timeout=20, what="the right publisher's frames")
    assert b.err.texts().count("New rtmp-conn created") == 1
    for line in all_log_lines(b):
        assert STREAM_KEY not in line and WRONG_KEY not in line, line


@pytest.mark.parametrize("addr,srt,key,warned", [
    ("rtmp://0.0.0.0:{port}", None, None, "rtmp://0.0.0.0:{port}"),
    ("rtmp://0.0.0.0:{port}", None, STREAM_KEY, None),
    ("rtmp://127.0.0.1:{port}", None, None, None),
    # An SRT listener open to all is warned about as well.
    ("rtmp://127.0.0.1:{port}", "srt://0.0.0.0:{srt_port}", None, "srt://0.0.0.0:{srt_port}"),
    ("rtmp://127.0.0.1:{port}", "srt://0.0.0.0:{srt_port}", STREAM_KEY, None),
])
def test_open_listener_warning(sim, bridge_factory, addr, srt, key, warned):
    # Nothing publishes here: the listener takes any free port (a port picked
    # beforehand can be taken by a parallel test's bind before 0.0.0.0 gets it).
    port, srt_port = 0, free_port()
    extra = ["--stream-key", key] if key else []
    if srt:
        extra += ["--srt-listen-addr", srt.format(srt_port=srt_port)]
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", addr.format(port=port), *extra, sim.api_key)
    wait_listening(b)
    if warned:  # written just after the listening lines, on the same thread
        b.err.wait_for(r"anyone who can reach", 10)
    b.signal()
    assert b.wait(timeout=10) == 0
    warnings = [t for t in b.err.texts() if "anyone who can reach" in t]
    assert len(warnings) == (1 if warned else 0), b.err.texts()
    if warned:
        assert warnings[0] == (f"Warning: no stream key is set: anyone who can reach "
                               f"{warned.format(port=port, srt_port=srt_port)} "
                               "can publish into the meeting (set --stream-key or FEEDGATE_STREAM_KEY)")


# ---- the API key off the command line ---------------------------------------

@pytest.mark.parametrize("source", ["env", "file", "stdin"])
def test_api_key_from_the_environment_or_a_file(sim, bridge_factory, tmp_path, source):
    port = free_port()
    args = ["--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmp://127.0.0.1:{port}"]
    env = env_with()
    stdin = None
    if source == "env":
        env["FEEDGATE_API_KEY"] = sim.api_key
    elif source == "file":
        path = tmp_path / "api-key"
        path.write_text(sim.api_key + "\n")
        path.chmod(0o600)
        args += ["--api-key-file", str(path)]
    else:
        args += ["--api-key-file", "-"]
        stdin = (sim.api_key + "\n").encode()
    b = bridge_factory(*args, env=env, stdin=stdin)
    wait_listening(b)
    with open(f"/proc/{b.proc.pid}/cmdline", "rb") as f:
        assert sim.api_key.encode() not in f.read(), "the key is in the process list"
    join = [r for r in sim.status()["requests"] if r["method"] == "POST"][0]
    assert join["authorized"]
    b.signal()
    assert b.wait(timeout=10) == 0
    for line in all_log_lines(b):
        assert sim.api_key not in line, line


def test_two_api_key_sources_are_a_command_line_error(sim, bridge_factory):
    b = bridge_factory("--api-endpoint", sim.url, sim.api_key, env=env_with(FEEDGATE_API_KEY=sim.api_key))
    assert b.wait(timeout=10) == 2
    assert b.err.lines[0].startswith("Error: the API key or guest link comes from more than one")
    assert sim.status()["requests"] == []
    assert not any(sim.api_key in line for line in all_log_lines(b))


# ---- leaving when the feed ends ---------------------------------------------

def test_idle_exit_after_the_encoder_stops(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--idle-exit", "3")
    wait_listening(b)
    # The publisher streams longer than the limit: a connected publisher holds the bridge.
    enc = ffmpeg_publish(port, 5)
    assert enc.wait(timeout=35) == 0, enc.stderr.read().decode()
    stopped = time.monotonic()
    assert b.wait(timeout=20) == 0
    after = time.monotonic() - stopped
    texts = b.err.texts()
    figure("idle_exit_3s", seconds_after_encoder=round(after, 2))
    assert texts.count("No publisher for 3 s: leaving the meeting") == 1
    i = texts.index("No publisher for 3 s: leaving the meeting")
    assert texts[i + 1] == "RTMP connection is done. So terminating this call"
    assert texts.index("New rtmp-conn created") < i
    assert SimApi.messages(sim.status(), "call_terminate", "in")
    assert frames(sim) > 0
    # Not before the limit, and the termination does not linger.
    assert 2.5 <= after < 3 + EXIT_BOUND_S


def test_idle_exit_without_any_publisher_counts_from_the_call(sim, bridge_factory):
    b = start_bridge(bridge_factory, sim, free_port(), "--idle-exit", "2")
    wait_listening(b)
    up = time.monotonic()
    assert b.wait(timeout=20) == 0
    figure("idle_exit_2s_no_publisher", seconds_after_listening=round(time.monotonic() - up, 2))
    texts = b.err.texts()
    assert "No publisher for 2 s: leaving the meeting" in texts
    assert SimApi.messages(sim.status(), "call_terminate", "in")


# ---- statistics lines -------------------------------------------------------

STATS_LINE = re.compile(
    r"^Stats: (?P<fps>[\d.]+) fps, (?P<kbps>\d+) kbit/s in, key frames every (?P<key>[\d.]+ s|-), "
    r"(?P<size>\d+x\d+|-), (?P<rtp>\d+) RTP packets sent, jitter buffer (?P<jitter>\d+) ms, "
    r"(?P<dropped>\d+) packets dropped, (?P<nacks>\d+) NACKs received, (?P<resent>\d+) packets retransmitted, "
    r"(?P<refused>\d+) retransmissions refused, estimate (?P<estimate>\d+ kbit/s|-), "
    r"(?P<size_out>\d+x\d+|-) at (?P<kbps_out>\d+) kbit/s out, (?P<mode>[a-z-]+)$")
SUMMARY_LINE = re.compile(r"^Publisher left after (?P<secs>[\d.]+) s: (?P<frames>\d+) frames, "
                          r"(?P<bytes>\d+) bytes, (?P<dropped>\d+) packets dropped$")


def seen_packets(video):
    """Packets that reached the peer's socket: read, or missed and counted by their gap."""
    return video["rtp_packets"] + video["packets_lost"]


def peer_payload_upper_bound(video):
    """The most payload that can have been sent for what the peer saw: each missed packet full-size."""
    return video["rtp_bytes"] + video["packets_lost"] * video["max_payload_bytes"]


def test_stats_lines_match_what_the_meeting_decoded(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--stats-interval", "3")
    wait_listening(b)
    enc = ffmpeg_publish(port, 13, extra_video=["-b:v", "1M", "-maxrate", "1M", "-bufsize", "1M"])
    # At each line, what the simulator's peer saw over its own 3 s window.
    seen = []
    start = 0
    for _ in range(3):
        i = b.err.wait_for(r"Stats: ", timeout=15, start=start)
        video = SimApi.last_call(sim.status())["video"]
        seen.append((b.err.texts()[i], video))
        start = i + 1
    assert enc.wait(timeout=40) == 0, enc.stderr.read().decode()
    j = b.err.wait_for(r"Publisher left after ", timeout=10)
    final = SimApi.last_call(sim.status())["video"]
    for text, video in seen[1:]:  # the first window began before the first frame
        m = STATS_LINE.match(text)
        assert m, text
        figure("stats_line", ours_fps=m["fps"], sim_fps=video["fps"], ours_kbps=m["kbps"],
               sim_kbps=round(video["bitrate_bps"] / 1000), ours_rtp=m["rtp"], sim_rtp=video["rtp_packets"])
        assert float(m["fps"]) == pytest.approx(video["fps"], rel=0.10)
        assert float(m["fps"]) == pytest.approx(FPS, rel=0.10)
        assert int(m["kbps"]) == pytest.approx(video["bitrate_bps"] / 1000, rel=0.10)
        assert m["size"] == "640x360" and m["key"] == "1.00 s"
        # Forwarded as it came: what leaves is what came in.
        assert (m["mode"], m["size_out"]) == ("pass-through", "640x360")
        assert int(m["kbps_out"]) == pytest.approx(int(m["kbps"]), rel=0.15)
        assert int(m["rtp"]) == pytest.approx(seen_packets(video), rel=0.10)
        # Held span: about the delay, a frame interval either way (sampled between releases).
        assert 150 - 40 <= int(m["jitter"]) <= 150 + 40 + 10
        assert m["dropped"] == "0"
    s = SUMMARY_LINE.match(b.err.texts()[j])
    assert s, b.err.texts()[j]
    figure("stats_summary", frames=s["frames"], bytes=s["bytes"], dropped=s["dropped"],
           sim_frames=final["frames_decoded"], sim_payload_bytes=final["rtp_bytes"])
    assert int(s["frames"]) == pytest.approx(13 * FPS, abs=3)
    assert final["frames_decoded"] <= int(s["frames"])
    # The peer's payload is the publisher's bytes less framing; a peer short of
    # CPU misses packets, which its sequence gaps count (at most a full payload each).
    assert final["rtp_bytes"] <= 1.10 * int(s["bytes"])
    assert int(s["bytes"]) <= 1.10 * peer_payload_upper_bound(final)
    assert int(s["dropped"]) > 0  # the last delay's worth is held and dropped when the publisher leaves
    # No statistics line after the termination began.
    b.signal()
    assert b.wait(timeout=10) == 0
    texts = b.err.texts()
    k = texts.index("RTMP connection is done. So terminating this call")
    assert not any(t.startswith(("Stats: ", "Publisher left after")) for t in texts[k:])


def test_stats_interval_zero_prints_none(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--stats-interval", "0")
    wait_listening(b)
    enc = ffmpeg_publish(port, 3)
    assert enc.wait(timeout=30) == 0
    b.err.wait_for(r"jitterLoop done", timeout=10)
    b.signal()
    assert b.wait(timeout=10) == 0
    assert not any(t.startswith(("Stats: ", "Publisher left after")) for t in b.err.texts())


# ---- metrics ----------------------------------------------------------------

def scrape(port, path="/metrics"):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return r.status, r.headers.get("Content-Type"), r.read().decode()


def samples(text):
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, _, value = line.rpartition(" ")
            out[name] = float(value)
    return out


def promtool_check(text):
    p = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
    return p.returncode, (p.stdout + p.stderr).decode()


def test_metrics_during_a_session_checked_by_promtool_and_the_simulator(sim, bridge_factory):
    port, mport = free_port(), free_port()
    b = start_bridge(bridge_factory, sim, port, "--metrics-addr", f"127.0.0.1:{mport}")
    b.err.wait_for(rf"^.{{20}}Metrics listening: http://127\.0\.0\.1:{mport}/metrics$", timeout=10)
    wait_listening(b)
    assert scrape(mport, "/healthz")[0:1] == (200,)
    assert scrape(mport, "/healthz")[2] == "ok\n"
    idle = samples(scrape(mport)[2])
    assert idle['feedgate_call_state{state="connected"}'] == 1 and idle["feedgate_publisher_connected"] == 0

    enc = ffmpeg_publish(port, 8)
    sim.wait_for(lambda s: frames(sim) >= 60, timeout=20, what="60 decoded frames")
    status, ctype, text = scrape(mport)
    assert status == 200 and ctype.startswith("text/plain; version=0.0.4")
    rc, out = promtool_check(text)
    assert rc == 0, out
    during = samples(text)
    video = SimApi.last_call(sim.status())["video"]
    figure("metrics_during", frames_in=during["feedgate_video_frames_received_total"],
           rtp_sent=during["feedgate_rtp_packets_sent_total"], sim_rtp=video["rtp_packets"],
           jitter_s=during["feedgate_jitter_buffer_depth_seconds"])
    assert during["feedgate_publisher_connected"] == 1
    assert during["feedgate_publisher_sessions_total"] == 1
    assert during["feedgate_video_frames_received_total"] >= video["frames_decoded"]
    assert during["feedgate_rtp_packets_sent_total"] == pytest.approx(seen_packets(video), rel=0.10)
    assert 0.11 <= during["feedgate_jitter_buffer_depth_seconds"] <= 0.2

    assert enc.wait(timeout=35) == 0
    b.err.wait_for(r"jitterLoop done", timeout=10)
    sim.wait_for(lambda s: seen_packets(SimApi.last_call(s)["video"]) >= 0.99 * samples(scrape(mport)[2])[
        "feedgate_rtp_packets_sent_total"], timeout=10, what="the last packets at the peer")
    after = samples(scrape(mport)[2])
    video = SimApi.last_call(sim.status())["video"]
    figure("metrics_after", rtp_sent=after["feedgate_rtp_packets_sent_total"], sim_rtp=video["rtp_packets"],
           payload_sent=after["feedgate_rtp_payload_sent_bytes_total"], sim_payload=video["rtp_bytes"],
           dropped=after["feedgate_rtp_packets_dropped_total"])
    assert after["feedgate_publisher_connected"] == 0
    assert after["feedgate_video_frames_received_total"] == pytest.approx(8 * FPS, abs=3)
    # The peer got what was sent, no more; what a peer short of CPU missed shows
    # as its sequence gaps.
    sent, payload_sent = after["feedgate_rtp_packets_sent_total"], after["feedgate_rtp_payload_sent_bytes_total"]
    assert video["rtp_packets"] <= sent
    assert seen_packets(video) >= 0.99 * sent
    assert video["rtp_bytes"] <= 1.01 * payload_sent
    assert payload_sent <= 1.01 * peer_payload_upper_bound(video)
    assert after["feedgate_rtp_packets_dropped_total"] > 0  # the held tail
    assert after["feedgate_rest_request_failures_total"] == 0
    assert after["feedgate_signaling_redials_total"] == 0
    # The platform drops the signaling connection: the link dials again.
    conns_before = len(sim.status()["connections"])
    sim.drop_websocket()
    sim.wait_for(lambda st: any(c["open"] for c in st["connections"][conns_before:]), timeout=15,
                 what="the signaling link dialled again")
    assert samples(scrape(mport)[2])["feedgate_signaling_redials_total"] >= 1
    assert promtool_check(scrape(mport)[2])[0] == 0
    b.signal()
    assert b.wait(timeout=10) == 0


def test_metrics_address_taken_ends_the_bridge_before_the_platform(sim, bridge_factory):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        s.listen()
        b = start_bridge(bridge_factory, sim, free_port(), "--metrics-addr", f"127.0.0.1:{s.getsockname()[1]}")
        assert b.wait(timeout=10) == 1
    assert b.err.texts()[-1].startswith("Metrics not started: metrics address 127.0.0.1:")
    assert sim.status()["requests"] == []



def test_the_documented_scrape_configuration_and_rules_are_valid(tmp_path):
    here = os.path.dirname(os.path.realpath(__file__))
    with open(os.path.join(here, "..", "..", "docs", "operations.md"), encoding="utf-8") as f:
        config, rules = re.findall(r"```yaml\n(.*?)```", f.read(), re.S)
    (tmp_path / "rules.yml").write_text(rules)
    (tmp_path / "prometheus.yml").write_text(config.replace("/etc/prometheus/feedgate-rules.yml",
                                                            str(tmp_path / "rules.yml")))
    for args in (["check", "config", str(tmp_path / "prometheus.yml")], ["check", "rules", str(tmp_path / "rules.yml")]):
        p = subprocess.run(["promtool"] + args, capture_output=True, timeout=30)
        assert p.returncode == 0, (p.stdout + p.stderr).decode()
