"""End to end: what a new user sees when something is wrong — a listen
address that cannot be used, a platform that refuses or does not answer, a
feed the meeting cannot show — and the command line's own answers."""

import socket
import time

import pytest

from bridge import ffmpeg_publish, free_port, start_bridge, wait_listening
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
        b = start_bridge(bridge_factory, sim, port)
        assert b.wait(timeout=10) == 1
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
