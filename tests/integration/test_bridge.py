"""End to end: the built feedgate against the local platform simulator and a
real encoder, inside the test runner's private network namespace."""

import signal
import time

import pytest

from bridge import EXIT_BOUND_S, ffmpeg_publish, free_port, rtmp_publish_raw, start_bridge, wait_listening
from simclient import SimApi

FPS = 30


def last_call(sim):
    return SimApi.last_call(sim.status())


def frames(sim):
    call = last_call(sim)
    return call["video"]["frames_decoded"] if call else 0


def publish_and_wait(sim, port, seconds=6.0, **kw):
    enc = ffmpeg_publish(port, seconds, **kw)
    assert enc.wait(timeout=seconds + 30) == 0, enc.stderr.read().decode()
    return int(seconds * FPS)


def wait_frames(sim, at_least, timeout=20.0):
    return sim.wait_for(lambda s: frames(sim) >= at_least and frames(sim), timeout=timeout,
                        what=f"{at_least} decoded frames")


# ---- getting the room -------------------------------------------------------

@pytest.mark.parametrize("endpoint,key,reason", [
    (None, "wrong-key",                               # 401 from the platform
     "the platform refused the API key (HTTP 401 Unauthorized): check the API key"),
    ("::not a url", None,                             # endpoint does not parse: nothing sent
     "the API endpoint is not a URL (Bad scheme): ::not a url"),
    (None, "http://127.0.0.1:1/join?nothing=here",    # guest link without "guest="
     'the guest link has no "guest=" token: http://127.0.0.1:1/join?nothing=here'),
])
def test_room_not_acquired(sim, bridge_factory, endpoint, key, reason):
    b = bridge_factory("--api-endpoint", endpoint or sim.url, "--rtmp-listen-addr", "rtmp://127.0.0.1:0",
                       key or sim.api_key)
    assert b.wait() == 1
    assert b.err.texts() == ["Failed to get room", "Reason: " + reason]
    if endpoint or key.startswith("http"):
        assert sim.status()["requests"] == []


def test_shutdown_while_waiting(sim_factory, bridge_factory):
    sim = sim_factory("--shutdown", "--ready-after", "2")
    b = start_bridge(bridge_factory, sim, free_port())
    assert b.wait(timeout=20) == 1
    assert b.err.texts() == ["Waiting for room to become ready", "Failed: Meeting has been shutdown."]


def test_ready_after_three_polls_then_call_and_links(sim_factory, bridge_factory):
    sim = sim_factory("--ready-after", "3")
    b = start_bridge(bridge_factory, sim, free_port(), "--user", "Cam One", "--user-id", "u7")
    wait_listening(b)
    st = sim.status()
    polls = [r for r in st["requests"] if r["method"] == "GET" and r["path"].startswith("/rooms/")]
    assert len(polls) == 3
    assert all(not r["has_authorization"] for r in polls)
    join = [r for r in st["requests"] if r["method"] == "POST"][0]
    assert join["path"] == "/rooms" and join["authorized"]
    assert join["form"] == {"user[name]": "Cam One", "user[id]": "u7"}
    texts = b.err.texts()
    room = st["rooms"][0]
    assert texts[0] == "Waiting for room to become ready"
    assert texts[1].startswith("Guest-link: ") and "guest=" in texts[1]
    assert texts[2].startswith("GUI-link: http://")
    assert texts[3] == "Webrtc connected. Starting feedgate"
    start = SimApi.messages(st, "call_start", "in")[0]
    assert start["data"]["display_name"] == "Cam One"
    assert "a=sfu-capable\r\na=zelvo-datachan-capable" in start["data"]["sdp"]["sdp"]
    assert "a=sendrecv" not in start["data"]["sdp"]["sdp"]
    assert room["id"]


def test_room_id_joins_the_existing_room(sim, bridge_factory):
    code, record = sim.join()
    assert code == 200
    room_id = sim.status()["rooms"][0]["id"]
    b = start_bridge(bridge_factory, sim, free_port(), "--room-id", room_id)
    wait_listening(b)
    st = sim.status()
    joins = [r for r in st["requests"] if r["method"] == "POST"]
    assert joins[-1]["form"] == {"id": room_id, "user[name]": "rtmp-test"}
    assert len(st["rooms"]) == 1


def test_guest_link_join_ignores_room_id(sim, bridge_factory):
    code, record = sim.join()
    guest = record["links"]["guest_join"]
    assert "guest=" in guest
    b = bridge_factory("--api-endpoint", sim.url, "--rtmp-listen-addr", f"rtmp://127.0.0.1:{free_port()}",
                       "--room-id", "ignored", guest)
    wait_listening(b)
    st = sim.status()
    guest_join = [r for r in st["requests"] if r["path"].startswith("/guests/")][-1]
    assert not guest_join["has_authorization"]
    assert guest_join["form"] == {"name": "rtmp-test"}
    assert guest_join["status"] == 200


def test_call_rejected(sim_factory, bridge_factory):
    sim = sim_factory("--reject-code", "403")
    b = start_bridge(bridge_factory, sim, free_port())
    assert b.wait(timeout=30) == 1
    assert b.err.texts()[-1] == "Failed to call: Call rejected: 403"


# ---- in the call ------------------------------------------------------------

def test_video_arrives_and_sigint_terminates(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    published = publish_and_wait(sim, port, seconds=8)
    due = published - int(0.150 * FPS) - 1
    wait_frames(sim, int(0.95 * due))
    video = last_call(sim)["video"]
    assert video["first_frame_keyframe"] is True
    assert video["decode_errors"] == 0
    assert (video["width"], video["height"]) == (640, 360)
    assert video["frames_decoded"] <= published
    texts = b.err.texts()
    assert "New Client connected" in texts and "New rtmp-conn created" in texts
    b.signal(signal.SIGINT)
    assert b.wait(timeout=6) == 0
    texts = b.err.texts()
    assert "RTMP connection is done. So terminating this call" in texts
    assert SimApi.messages(sim.status(), "call_terminate", "in")


def test_sigint_without_confirmation_exits_within_bound(sim_factory, bridge_factory):
    sim = sim_factory("--never-confirm-terminate")
    b = start_bridge(bridge_factory, sim, free_port())
    wait_listening(b)
    t0 = time.monotonic()
    b.signal(signal.SIGTERM)
    assert b.wait(timeout=10) == 0
    assert time.monotonic() - t0 < EXIT_BOUND_S
    assert SimApi.messages(sim.status(), "call_terminate", "in")
    assert "Call terminated" not in b.err.texts()


def test_platform_terminates_the_call(sim, bridge_factory):
    b = start_bridge(bridge_factory, sim, free_port())
    wait_listening(b)
    sim.terminate()
    assert b.wait(timeout=10) == 0
    assert b.err.texts()[-1] == "Call terminated"


def test_verbose_logs_data_channel_pings_and_answers_them(sim_factory, bridge_factory):
    sim = sim_factory("--ping-interval", "0.5")
    b = start_bridge(bridge_factory, sim, free_port(), "-v")
    wait_listening(b)
    i = b.err.wait_for(r'DC message: \{"type": ?"ping"\}', timeout=15)
    b.err.wait_for(r"DC message: ", timeout=15, start=i + 1)
    dc = sim.wait_for(lambda s: (c := SimApi.last_call(s)) and c["datachannel"]["pongs_received"] >= 2
                      and c["datachannel"], what="two pongs")
    assert dc["pongs_received"] >= dc["pings_sent"] - 1  # the latest may be in flight


def test_platform_reoffer_is_answered(sim, bridge_factory):
    b = start_bridge(bridge_factory, sim, free_port())
    wait_listening(b)
    sim.reoffer()
    upd = sim.wait_for(lambda s: SimApi.messages(s, "sdp_update", "in"), what="an sdp_update answer")
    assert upd[0]["data"]["sdp"]["type"] == "answer"
    assert upd[0]["data"]["sdp"]["sdp"].startswith("v=0")
    assert upd[0]["data"]["call_id"] == last_call(sim)["call_id"]


def test_second_publisher_after_the_first(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    first = publish_and_wait(sim, port, seconds=4)
    n1 = wait_frames(sim, int(0.9 * (first - 6)))
    second = publish_and_wait(sim, port, seconds=4, size="320x240")
    wait_frames(sim, n1 + int(0.9 * (second - 6)))
    assert last_call(sim)["video"]["width"] == 320
    texts = b.err.texts()
    assert texts.count("New rtmp-conn created") == 2
    assert any(t.startswith("Failed to read packet:") for t in texts)


def test_malformed_access_unit_ends_only_that_session(sim, bridge_factory):
    port = free_port()
    b = start_bridge(bridge_factory, sim, port)
    wait_listening(b)
    # Key frame whose NAL length (0x100) runs past the end of the data.
    rtmp_publish_raw(port, [bytes([0x17, 0x01, 0, 0, 0]) + b"\x00\x00\x01\x00\x65\x88"])
    b.err.wait_for(r"^.{20}Failed to decode packet: invalid length$", timeout=10)
    assert b.proc.poll() is None, "the bridge must keep running"
    published = publish_and_wait(sim, port, seconds=4)
    wait_frames(sim, int(0.9 * (published - 6)))
    assert b.proc.poll() is None
