"""Fault injection, end to end: the built feedgate against the simulator and
real encoders while the platform, the network or the encoder misbehave.
Every test prints its measured outcome as one "FIGURE name: ..." line (see it
with pytest -s or -rP); with FEEDGATE_FIGURES=PATH the figures are also
appended to PATH as JSON lines. Tests marked slow run only with --run-slow."""

import collections
import os
import random
import selectors
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from bridge import (EXIT_BOUND_S, SANITIZED, Publisher, PublishError, RawPublisher, amf_num, amf_obj, amf_str,
                    encode_clip, encode_flv, ffmpeg_publish, ffmpeg_publish_file, figure, free_port, proc_stats,
                    rtmp_message, start_bridge, wait_listening)
from proc_sockets import udp_ports_of
from simclient import SimApi
from tarn_peers import SilentTarn, TarnRelay

FPS = 30
JITTER_FRAMES = int(0.150 * FPS) + 1  # held back by the jitter buffer when a stream ends


def last_call(sim):
    return SimApi.last_call(sim.status())


def frames(sim):
    call = last_call(sim)
    return call["video"]["frames_decoded"] if call else 0


def wait_frames(sim, at_least, timeout=30.0):
    return sim.wait_for(lambda s: (n := frames(sim)) >= at_least and n, timeout=timeout,
                        what=f"{at_least} decoded frames")


def sigint_and_time_exit(b, timeout=15.0):
    t0 = time.monotonic()
    b.signal(signal.SIGINT)
    code = b.wait(timeout=timeout)
    return code, time.monotonic() - t0


# ---- the platform misbehaves ----------------------------------------------------

def test_signaling_drop_redials_and_the_video_goes_on(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    enc = ffmpeg_publish(port, 16)
    wait_frames(sim, 2 * FPS)
    before = sim.status()
    call_id = SimApi.last_call(before)["call_id"]
    conns_before = len(before["connections"])
    t_drop = time.time()
    sim.drop_websocket()
    # Sample the decoded frames across the drop: the media path does not
    # depend on the signaling socket, so the video must not stall.
    samples = []
    redialled = None
    while time.time() - t_drop < 6.0:
        st = sim.status()
        samples.append((time.time(), SimApi.last_call(st)["video"]["frames_decoded"]))
        new = [c for c in st["connections"][conns_before:] if c["open"]]
        if new and redialled is None:
            redialled = new[0]
        time.sleep(0.1)
    if redialled is None:
        redialled = sim.wait_for(lambda s: [c for c in s["connections"][conns_before:] if c["open"]],
                                 timeout=15, what="a new signaling connection")[0]
    stall = max(t2 - t1 for (t1, n1), (t2, n2) in zip(samples, samples[1:]) if n2 > n1) if len(samples) > 1 else 0
    n_drop = samples[0][1]
    assert enc.wait(timeout=60) == 0, enc.stderr.read().decode()
    n_end = wait_frames(sim, int(0.95 * (16 * FPS - JITTER_FRAMES)))
    st = sim.status()
    call = SimApi.last_call(st)
    assert call["call_id"] == call_id and call["state"] == "active"
    assert len(SimApi.messages(st, "call_start", "in")) == 1, "the call goes on: no second call_start"
    assert any("read failed with:" in line for line in b.out.lines)
    code, took = sigint_and_time_exit(b)
    assert code == 0
    st = sim.status()
    terminate = [m for m in st["messages"] if m["dir"] == "in" and m["msg"].get("type") == "call_terminate"]
    assert terminate and terminate[0]["conn"] == redialled["id"], "the termination goes over the new socket"
    assert b.err.texts()[-1] == "Call terminated"
    figure("signaling_drop", redial_s=round(redialled["opened_at"] - t_drop, 2),
           longest_video_stall_s=round(stall, 2), frames_at_drop=n_drop, frames_at_end=n_end,
           due=16 * FPS - JITTER_FRAMES, sigint_to_exit_s=round(took, 2))


def test_terminate_never_confirmed_exits_zero_within_6s(sim_factory, bridge_factory):
    sim = sim_factory("--never-confirm-terminate")
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    enc = ffmpeg_publish(port, 30)  # a session is running when the signal comes
    wait_frames(sim, FPS)
    code, took = sigint_and_time_exit(b, timeout=20)
    enc.kill()
    enc.wait()
    assert code == 0
    assert took < EXIT_BOUND_S
    assert SimApi.messages(sim.status(), "call_terminate", "in")
    assert "Call terminated" not in b.err.texts()
    figure("terminate_never_confirmed", exit_code=code, sigint_to_exit_s=round(took, 2))


def test_sigint_exits_within_bound_when_the_platform_stops_reading(sim_factory, bridge_factory):
    relay = TarnRelay()
    sim = sim_factory("--signaling-url", relay.url)
    relay.target_port = sim.port
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    try:
        wait_listening(b)
        relay.stall()
        # The platform goes on re-offering; every answer backs up behind the
        # zero window, until the writer, and then the send queue, are stuck.
        # About 1.5 KB each; the bridge's send buffer holds about 150 KB.
        reoffers = 0
        while reoffers < 400 and not b.out.count(r"failed to send\."):
            try:
                sim.request("POST", "/control/reoffer", b"{}", {"Content-Type": "application/json"}, timeout=2)
            except OSError:
                break  # the bridge no longer reads either: the platform's sends back up too
            reoffers += 1
        code, took = sigint_and_time_exit(b, timeout=20)
    finally:
        relay.close()
    assert code == 0
    assert took < EXIT_BOUND_S
    figure("sigint_platform_not_reading", reoffers=reoffers, exit_code=code, sigint_to_exit_s=round(took, 2))


def test_call_never_accepted_fails_after_30s(sim_factory, bridge_factory):
    tarn = SilentTarn()
    sim = sim_factory("--signaling-url", tarn.url)
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    try:
        assert tarn.upgraded.wait(30)
        deadline = time.monotonic() + 30
        while len(tarn.received) < 1000 and time.monotonic() < deadline:  # the call_start with its offer
            time.sleep(0.05)
        assert len(tarn.received) >= 1000
        t_sent = time.monotonic()
        code = b.wait(timeout=60)
        took = time.monotonic() - t_sent
    finally:
        tarn.close()
    assert code == 1
    assert b.err.texts()[-2:] == ["Failed to call: Timeout",
                                  f"Reason: the platform did not answer the call start over {tarn.url}"]
    assert 29 <= took < 40
    figure("call_never_accepted", exit_code=code, call_start_to_exit_s=round(took, 2))


def test_media_path_lost_ends_the_call_and_exits_1(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    enc = ffmpeg_publish(port, 120)
    wait_frames(sim, FPS)
    # Nothing of the platform answers any more: the media peer, REST and
    # signaling are frozen, as behind a dead network.
    os.killpg(sim.proc.pid, signal.SIGSTOP)
    t_stop = time.monotonic()
    try:
        code = b.wait(timeout=90)
        took = time.monotonic() - t_stop
    finally:
        os.killpg(sim.proc.pid, signal.SIGCONT)
        enc.kill()
        enc.wait()
    assert code == 1
    assert b.err.texts()[-1] == "Media connection lost. So terminating this call"
    assert b.out.count(r"ICE Connection State has changed: failed") == 1
    figure("media_path_lost", exit_code=code, freeze_to_exit_s=round(took, 2))


def test_media_path_lost_while_the_platform_answers_exits_1(sim, bridge_factory):
    """The platform confirms the bridge's terminate: the process still ends
    with the failure's status, so a supervisor restarts it."""
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    enc = ffmpeg_publish(port, 120)
    wait_frames(sim, FPS)
    ports = udp_ports_of(b.proc.pid)
    assert ports, "the bridge has no UDP socket in the call"
    # Only this bridge's media is cut (other tests share the namespace);
    # signaling is TCP and goes on, so the platform answers the terminate.
    table = f"fg_media_lost_{b.proc.pid}"
    listed = ", ".join(str(p) for p in ports)
    subprocess.run(["nft", "-f", "-"], check=True, input=(
        f"table inet {table} {{\n"
        f"  chain out {{ type filter hook output priority 0; udp sport {{ {listed} }} drop; }}\n"
        f"  chain in {{ type filter hook input priority 0; udp dport {{ {listed} }} drop; }}\n"
        f"}}\n").encode())
    t_cut = time.monotonic()
    try:
        code = b.wait(timeout=90)
        took = time.monotonic() - t_cut
    finally:
        subprocess.run(["nft", "delete", "table", "inet", table], check=False)
        enc.kill()
        enc.wait()
    assert "Media connection lost. So terminating this call" in b.err.texts()
    assert "Call terminated" in b.err.texts(), "the platform confirmed the terminate"
    assert code == 1
    figure("media_path_lost_terminate_confirmed", exit_code=code, cut_to_exit_s=round(took, 2))


def test_platform_disappears_mid_call(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    enc = ffmpeg_publish(port, 60)
    wait_frames(sim, FPS)
    os.killpg(sim.proc.pid, signal.SIGKILL)  # REST, signaling and the media peer, all at once
    sim.proc.wait()
    t_kill = time.monotonic()
    # The bridge keeps reading the encoder and re-dialling the signaling.
    b.out.wait_for(r"Failed to connect to .* Retrying\.", timeout=20)
    time.sleep(5)  # a few more re-dials while the encoder keeps sending (an observation window, not a sync)
    alive = b.proc.poll() is None
    encoder_alive = enc.poll() is None
    stats = proc_stats(b.proc.pid)
    code, took = sigint_and_time_exit(b, timeout=20)
    enc.kill()
    enc.wait()
    assert alive and encoder_alive
    assert code == 0
    assert took < EXIT_BOUND_S
    assert b.err.texts()[-1] == "RTMP connection is done. So terminating this call"
    redials = b.out.count(r"Failed to connect to .* Retrying\.")
    figure("platform_disappears", alive_after_s=round(time.monotonic() - t_kill - took, 1),
           redial_failures=redials, encoder_still_served=encoder_alive, threads=stats["threads"],
           exit_code=code, sigint_to_exit_s=round(took, 2))


# ---- the encoder misbehaves -------------------------------------------------------

# A publisher that sends the head of a video message and half its body, then
# kills itself: the connection ends in the middle of a message for certain.
HALF_MESSAGE_PUBLISHER = r"""
import os, signal, sys
sys.path.insert(0, sys.argv[2])
from bridge import RawPublisher, rtmp_message
pub = RawPublisher(int(sys.argv[1])).handshake().publish()
pub.wait_publishing()
msg = rtmp_message(6, 9, 1, bytes([0x17, 1, 0, 0, 0]) + bytes(20000))
pub.send(msg[:len(msg) // 2])
os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("how", ["ffmpeg", "half-message"])
def test_encoder_killed_mid_stream_then_next_encoder(sim, bridge_factory, how):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    if how == "ffmpeg":
        # 720p at 4 Mbit/s: most messages span many chunks, so the kill lands inside one.
        enc = ffmpeg_publish(port, 30, size="1280x720", extra_video=["-b:v", "4M"])
        wait_frames(sim, FPS)
        enc.send_signal(signal.SIGKILL)
        enc.wait()
    else:
        here = os.path.dirname(os.path.realpath(__file__))
        child = subprocess.run([sys.executable, "-c", HALF_MESSAGE_PUBLISHER, str(port), here], timeout=30)
        assert child.returncode == -signal.SIGKILL
    i = b.err.wait_for(r"Failed to read packet: ", timeout=15)
    error = b.err.texts()[i][len("Failed to read packet: "):]
    n0 = frames(sim)
    published = 5 * FPS
    enc = ffmpeg_publish(port, 5, size="320x240")
    assert enc.wait(timeout=60) == 0, enc.stderr.read().decode()
    n1 = wait_frames(sim, n0 + int(0.9 * (published - JITTER_FRAMES)))
    assert last_call(sim)["video"]["width"] == 320
    assert b.proc.poll() is None
    figure(f"encoder_killed_{how}", read_error=repr(error), next_encoder_frames=n1 - n0,
           next_encoder_due=published - JITTER_FRAMES)


@pytest.fixture(scope="module")
def short_clip(tmp_path_factory):
    """Video tags of 1 s of 320x240: the decoder configuration, then frames."""
    tags = encode_flv(str(tmp_path_factory.mktemp("clip") / "clip.flv"), 1.0)
    assert tags[0][1][:2] == b"\x17\x00", "the first video tag is the decoder configuration"
    return tags


def test_200_short_sessions_fds_and_rss_flat(sim, bridge_factory, short_clip):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    tags = short_clip[:11]  # configuration + 10 frames
    samples = {}
    for n in range(1, 201):
        pub = RawPublisher(port).handshake().publish()
        pub.wait_publishing()
        for ts, body in tags:
            pub.video(body, ts)
        pub.finish()
        b.err.wait_for(r"Failed to read packet: ", timeout=15, start=_nth_session_end(b, n - 1))
        if n in (1, 10, 50, 100, 150, 200):
            samples[n] = proc_stats(b.proc.pid)
    assert b.proc.poll() is None
    assert b.err.count(r"New rtmp-conn created") == 200
    first, warm, last = samples[1], samples[10], samples[200]
    figure("200_sessions", fds_first=first["fds"], fds_last=last["fds"], rss_kb_first=first["rss_kb"],
           rss_kb_after_10=warm["rss_kb"], rss_kb_last=last["rss_kb"], threads_first=first["threads"],
           threads_last=last["threads"], rss_kb_curve=[samples[k]["rss_kb"] for k in sorted(samples)],
           sanitized=SANITIZED)
    # GLib and GStreamer open and close a descriptor or grow a thread pool of
    # their own now and then; a leak per session would show as +200.
    assert last["fds"] <= first["fds"] + 2
    assert last["threads"] <= first["threads"] + 8
    # Under a sanitizer the allocator keeps freed memory in quarantine, so the
    # resident size says nothing about leaks there (LeakSanitizer does).
    if not SANITIZED:
        assert last["rss_kb"] - warm["rss_kb"] < 4096, "resident memory grows with sessions"


def _nth_session_end(b, n):
    """Index just after the n-th "Failed to read packet:" line (0: the start)."""
    if n == 0:
        return 0
    seen = 0
    for i, line in enumerate(list(b.err.lines)):
        if "Failed to read packet: " in line:
            seen += 1
            if seen == n:
                return i + 1
    raise AssertionError(f"only {seen} sessions ended")


# ---- connections that never finish the handshake -----------------------------------

def stalled_connections_then_encoder(sim, bridge_factory, count, give_up_s, addresses=1):
    """Opens `count` connections that send C0 and part of C1 and then nothing,
    from `addresses` loopback addresses (127.0.0.2 on) in turn; then a real
    encoder connects from 127.0.0.1. Returns what happened to each."""
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    sel = selectors.DefaultSelector()
    t0 = time.monotonic()
    socks = []
    for i in range(count):
        s = socket.socket()
        s.bind((f"127.0.0.{2 + i % addresses}", 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE, i)
    enc = ffmpeg_publish(port, 6, size="320x240")
    t_enc = time.monotonic()
    connected_at = {}
    closed_at = {}
    gave_up = {}
    while len(closed_at) + len(gave_up) < count and time.monotonic() - t0 < give_up_s:
        for key, ev in sel.select(timeout=1.0):
            s, i = key.fileobj, key.data
            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            if ev & selectors.EVENT_WRITE and err == 0 and i not in closed_at:
                connected_at[i] = time.monotonic() - t0
                try:
                    s.send(b"\x03" + bytes(700))  # C0 and under half of C1, then silence
                except OSError:
                    pass
                sel.modify(s, selectors.EVENT_READ, i)
                continue
            if err != 0:
                gave_up[i] = (time.monotonic() - t0, os.strerror(err))
            else:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if data:
                    continue  # S0 S1 S2 of a connection that was taken up
                closed_at[i] = time.monotonic() - t0
            sel.unregister(s)
            s.close()
    i = b.err.wait_for(r"New rtmp-conn created", timeout=max(10.0, give_up_s - (time.monotonic() - t0)))
    served_after = b.err.times[i] - t_enc
    rc = enc.wait(timeout=120)
    n = wait_frames(sim, int(0.8 * (6 * FPS - JITTER_FRAMES)), timeout=60)
    for s in socks:
        s.close()
    # Nothing is accepted while the encoder's session runs, so a connection
    # established then is taken up when that session ends.
    t_start = b.err.times[i] - t0
    t_end = b.err.times[b.err.wait_for(r"Failed to read packet: ", timeout=30)] - t0
    def taken_up(c):
        return c if c < t_start else max(c, t_end)
    held = sorted(closed_at[k] - taken_up(connected_at.get(k, 0.0)) for k in closed_at)
    return b, sorted(closed_at.values()), held, gave_up, served_after, rc, n


def test_50_stalled_handshakes_are_dropped_at_their_deadline_and_do_not_hold_the_encoder(sim, bridge_factory):
    count = 50
    # One each from 50 addresses: within every share, so none is replaced early.
    b, closes, held, gave_up, served_after, rc, n = stalled_connections_then_encoder(sim, bridge_factory, count, 120,
                                                                                      addresses=count)
    assert not gave_up, gave_up
    assert len(closes) == count
    # Prepared side by side: each is dropped 15 s after it was taken up (at
    # once, or when the encoder's session ended), not one after another.
    assert all(14.5 <= t <= 17 for t in held), f"held {[round(t, 1) for t in held]} closed {[round(t, 1) for t in closes]}"
    # The encoder behind them is served at once, not after their deadlines.
    assert served_after < 10, served_after
    assert rc == 0 and b.proc.poll() is None
    figure("stalled_handshakes_50", dropped_by_bridge=len(closes), gave_up_connecting=len(gave_up),
           first_close_s=round(closes[0], 1), last_close_s=round(closes[-1], 1),
           held_s_min=round(held[0], 2), held_s_max=round(held[-1], 2),
           encoder_served_after_s=round(served_after, 2), encoder_exit=rc, frames=n)


def test_a_silent_publisher_and_a_player_do_not_hold_ingest(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    pub = RawPublisher(port).handshake().publish()
    pub.wait_publishing()
    pub.video(bytes.fromhex("17 01 000000 00000001 65"), ts=0)
    t_quiet = time.monotonic()  # a dead Wi-Fi: nothing more, nothing closed
    # The accepted connection probes its idle peer (ss shows the timer once
    # no other one, a delayed acknowledgement say, is pending).
    ss = ""
    while "keepalive" not in ss and time.monotonic() - t_quiet < 5:
        ss = subprocess.run(["ss", "-tnoH", "state", "established", f"( sport = :{port} )"],
                            capture_output=True, text=True).stdout
        time.sleep(0.1)
    assert "keepalive" in ss, ss
    i = b.err.wait_for(r"Failed to read packet: no complete RTMP message for 10 s", timeout=20)
    silent_for = b.err.times[i] - t_quiet
    player = RawPublisher(port).handshake()
    player.sock.sendall(rtmp_message(3, 20, 0, amf_str("connect") + amf_num(1) + amf_obj(
        {"app": "live", "tcUrl": f"rtmp://127.0.0.1:{port}/live"})))
    player.sock.sendall(rtmp_message(8, 20, 1, amf_str("play") + amf_num(2) + b"\x05" + amf_str("key")))
    b.err.wait_for(r"Failed to read packet: players are not served", timeout=20)
    seen = len(b.err.lines)
    enc = ffmpeg_publish(port, 4, size="320x240")
    t_enc = time.monotonic()
    i = b.err.wait_for(r"New rtmp-conn created", timeout=20, start=seen)
    served_after = b.err.times[i] - t_enc
    assert enc.wait(timeout=60) == 0
    pub.close()
    player.close()
    assert 9.5 <= silent_for < 13, silent_for
    figure("silent_publisher_and_player", silent_publisher_ended_after_s=round(silent_for, 2),
           encoder_served_after_s=round(served_after, 2))


@pytest.mark.parametrize("addresses", [1, 50])
def test_2000_idle_connections_do_not_delay_the_encoder(sim, bridge_factory, addresses):
    count = 2000
    b, closes, held, gave_up, served_after, rc, n = stalled_connections_then_encoder(
        sim, bridge_factory, count, 40, addresses=addresses)
    # A flood replaces its own preparations; the encoder, from an address
    # holding none, always finds a place.
    assert served_after < 5, served_after
    assert rc == 0 and b.proc.poll() is None
    figure(f"idle_connections_2000_from_{addresses}", dropped_by_bridge=len(closes),
           gave_up_connecting=len(gave_up), held_s_median=round(held[len(held) // 2], 2) if held else None,
           encoder_served_after_s=round(served_after, 2), encoder_exit=rc, frames=n)


# ---- wrong stream keys ---------------------------------------------------------------------

STREAM_KEY = "s3cret-stream-Key"
WRONG_KEY = "guessed-stream-key"


def _guess_keys(port, stop, attempts, answers, i):
    """One guesser: publish with a wrong key, read the answer, again, until `stop`."""
    while not stop.is_set():
        pub = None
        try:
            pub = Publisher.connect("127.0.0.1", port, timeout=20)
            pub.handshake().publish("live", WRONG_KEY, tc_url=f"rtmp://127.0.0.1:{port}/live")
        except PublishError as e:
            answers[i][str(e).split(":")[0]] += 1
        except OSError as e:
            answers[i][type(e).__name__] += 1
        finally:
            if pub:
                pub.close()
        attempts[i] += 1


def test_wrong_stream_keys_from_one_address_do_not_keep_out_the_right_publisher(sim, bridge_factory):
    guessers, seconds, published = 8, 10.0, 4
    port = free_port()
    b = start_bridge(bridge_factory, sim, port, "--stream-key", STREAM_KEY)
    wait_listening(b)
    seen = len(b.err.lines)
    stop = threading.Event()
    attempts = [0] * guessers
    answers = [collections.Counter() for _ in range(guessers)]
    cpu0 = proc_stats(b.proc.pid)["cpu_s"]
    t0 = time.monotonic()
    threads = [threading.Thread(target=_guess_keys, args=(port, stop, attempts, answers, i), daemon=True)
               for i in range(guessers)]
    for t in threads:
        t.start()
    b.err.wait_for(r"Publisher refused: wrong stream key$", timeout=20, start=seen)
    # The right publisher, from the same address, while the guessing goes on.
    enc = ffmpeg_publish(port, published, size="320x240", stream=STREAM_KEY)
    rc = enc.wait(timeout=60)
    enc_err = enc.stderr.read().decode().strip()
    stop.wait(max(0.0, seconds - (time.monotonic() - t0)))
    stop.set()
    took = time.monotonic() - t0
    cpu = proc_stats(b.proc.pid)["cpu_s"] - cpu0
    lines = b.err.texts()[seen:]
    for t in threads:  # each still waiting for its answer
        t.join(timeout=30)
    n = frames(sim)
    refused = sum(1 for t in lines if t == "Publisher refused: wrong stream key")
    about_refusals = [t for t in lines if "Publisher refused" in t]
    total = sum(answers, collections.Counter())
    figure("wrong_stream_keys", guessers=guessers, seconds=round(took, 1), attempts=sum(attempts),
           answers=dict(total), refused_lines=refused, refusal_lines=len(about_refusals),
           stderr_lines=len(lines), cpu_s=round(cpu, 2), encoder_exit=rc,
           encoder_error=enc_err.splitlines()[-1] if enc_err else "", frames=n)
    for line in b.err.lines + b.out.lines:
        assert STREAM_KEY not in line and WRONG_KEY not in line, line
    assert rc == 0, enc_err
    assert n >= int(0.8 * (published * FPS - JITTER_FRAMES)), n
    # The first refusal is written, the rest counted.
    assert refused == 1, about_refusals
    assert len(about_refusals) <= 3, about_refusals
    # What is still counted is written when the bridge ends.
    b.signal()
    assert b.wait(timeout=15) == 0
    assert any(t.startswith('Repeated warning "Publisher refused: wrong stream key": ') for t in b.err.texts()[-5:]), \
        b.err.texts()[-5:]


# ---- garbage on the RTMP port ----------------------------------------------------------

def _deep_amf(depth):
    # connect, 1, then `depth` nested objects {"a": {"a": ...}}
    return amf_str("connect") + amf_num(1) + (b"\x03\x00\x01a" * depth) + b"\x05"


def _garbage_cases(port, rnd):
    """(name, stage, bytes): stage "raw" sends the bytes on a fresh connection,
    "handshake" after a plain handshake, "publish" after the publish command."""
    random_body = bytes(rnd.getrandbits(8) for _ in range(rnd.randint(1, 4096)))
    big = struct.pack(">I", 0xFFFFFF)[1:]
    cases = [
        ("random_bytes", "raw", random_body),
        ("random_after_c0", "raw", b"\x03" + random_body),
        ("random_after_handshake", "handshake", random_body),
        ("random_chunks_after_publish", "publish", random_body),
        # A video message that announces 20000 bytes and brings 300.
        ("truncated_message", "publish", rtmp_message(6, 9, 1, bytes([0x17, 1, 0, 0, 0]) + bytes(20000))[:300]),
        # 16 MiB announced: refused before anything is allocated.
        ("oversized_message", "publish", bytes([6]) + bytes(3) + big + b"\x09" + struct.pack("<I", 1) + bytes(64)),
        ("oversized_before_connect", "handshake", bytes([3]) + bytes(3) + big + b"\x14" + bytes(4) + bytes(64)),
        # 40 chunk streams, each with the first 128-byte chunk of a 1000-byte message.
        ("too_many_chunk_streams", "publish",
         b"".join(bytes([csid]) + bytes(3) + struct.pack(">I", 1000)[1:] + b"\x09" + struct.pack("<I", 1)
                  + bytes(128) for csid in range(4, 44))),
        ("deep_amf_nesting", "handshake", rtmp_message(3, 20, 0, _deep_amf(rnd.choice([100, 5000, 200000])),
                                                 chunk=128)),
        ("deep_amf3_nesting", "handshake", rtmp_message(3, 17, 0, b"\x00" + amf_str("connect") + amf_num(1) +
                                                  b"\x11" + b"\x0a\x0b\x01\x03a" * 5000)),
        ("garbage_video_tags", "publish", b"".join(
            rtmp_message(6, 9, 1, bytes([rnd.choice([0x17, 0x27]), rnd.choice([0, 1, 2])]) + bytes(3)
                         + bytes(rnd.getrandbits(8) for _ in range(rnd.randint(0, 300))), ts=33 * k)
            for k in range(5))),
    ]
    return cases


def _throw(port, stage, payload, timeout=20.0):
    """One connection: `payload` raw, after the handshake or after the publish;
    then our side is shut and the bridge's close awaited."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if stage != "raw":
            pub = RawPublisher(port, sock=s).handshake()
            if stage == "publish":
                pub.publish()
        s.sendall(payload)
        s.shutdown(socket.SHUT_WR)
        while s.recv(65536):  # until the bridge closes its side
            pass
    except OSError:
        pass  # reset by the bridge: also fine
    finally:
        s.close()


def test_a_minute_of_garbage_then_a_real_encoder(sim, bridge_factory):
    seconds = float(os.environ.get("FEEDGATE_GARBAGE_SECONDS", "60"))
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    before = proc_stats(b.proc.pid)
    rnd = random.Random(9)
    sent = collections.Counter()
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        for name, stage, payload in _garbage_cases(port, rnd):
            _throw(port, stage, payload)
            sent[name] += 1
        assert b.proc.poll() is None, "the bridge died on garbage"
    after = proc_stats(b.proc.pid)
    errors = collections.Counter(t[len("Failed to read packet: "):] for t in b.err.texts()
                                 if t.startswith("Failed to read packet: "))
    n0 = frames(sim)
    published = 5 * FPS
    enc = ffmpeg_publish(port, 5, size="320x240")
    assert enc.wait(timeout=60) == 0, enc.stderr.read().decode()
    n1 = wait_frames(sim, n0 + int(0.9 * (published - JITTER_FRAMES)))
    assert b.proc.poll() is None
    connections = b.err.count(r"New Client connected")
    assert connections == sum(sent.values()) + 1
    decode_failures = sum(1 for t in b.err.texts() if t.startswith("Failed to decode"))
    figure("garbage_minute", seconds=seconds, connections=sum(sent.values()), per_case=dict(sent),
           session_errors=dict(errors.most_common(8)), decode_failures=decode_failures, fds_before=before["fds"], fds_after=after["fds"],
           rss_kb_before=before["rss_kb"], rss_kb_after=after["rss_kb"], next_encoder_frames=n1 - n0,
           next_encoder_due=published - JITTER_FRAMES)
    assert after["fds"] <= before["fds"] + 2


# ---- soak ---------------------------------------------------------------------------------

@pytest.mark.slow
def test_soak_1080p30_6mbit(sim, bridge_factory, tmp_path):
    seconds = int(os.environ.get("FEEDGATE_SOAK_SECONDS", "600"))
    clip_s = 30
    assert seconds % clip_s == 0
    # A 30 s clip encoded beforehand and published in real time, looped: the
    # encoder's speed on a busy machine does not change the stream.
    clip = str(tmp_path / "clip.flv")
    encode_clip(clip, clip_s, "1920x1080", "6M")
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    enc = ffmpeg_publish_file(port, clip, loops=seconds // clip_s - 1)
    curve = []
    t0 = time.monotonic()
    prev = (t0, proc_stats(b.proc.pid)["cpu_s"])
    step = max(10, seconds // 10)
    while enc.poll() is None:
        try:
            enc.wait(timeout=step)
        except subprocess.TimeoutExpired:
            pass
        now = time.monotonic()
        st = proc_stats(b.proc.pid)
        video = last_call(sim)["video"]
        curve.append({"t_s": round(now - t0), "rss_kb": st["rss_kb"], "fds": st["fds"], "threads": st["threads"],
                      "cpu_pct": round(100 * (st["cpu_s"] - prev[1]) / (now - prev[0]), 1),
                      "frames": video["frames_decoded"], "fps": video["fps"],
                      "kbps": round((video["bitrate_bps"] or 0) / 1000)})
        prev = (now, st["cpu_s"])
    assert enc.returncode == 0, enc.stderr.read().decode()
    due = seconds * FPS - JITTER_FRAMES
    n = wait_frames(sim, int(0.99 * due), timeout=30)
    video = last_call(sim)["video"]
    figure("soak_1080p30", seconds=seconds, due=due, decoded=n, ratio=round(n / due, 4),
           decode_errors=video["decode_errors"], size=f'{video["width"]}x{video["height"]}', curve=curve)
    assert video["decode_errors"] == 0
    assert b.proc.poll() is None
    code, took = sigint_and_time_exit(b)
    assert code == 0
