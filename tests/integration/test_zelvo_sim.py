"""Self-tests of the local platform simulator (tools/zelvo-sim).

The simulator runs as a real subprocess; the media test drives it with an aiortc
offerer that behaves like the bridge (H.264 on payload type 96 without fmtp,
Opus on 111, the pre-negotiated data channel "data" with id 0 answering pings
with a binary pong, the session attributes before the first media section).
"""

import asyncio
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "zelvo-sim"))

from simclient import Simulator  # noqa: E402

import aiohttp  # noqa: E402

pytestmark = pytest.mark.filterwarnings("ignore:'audioop' is deprecated:DeprecationWarning")

IN_NETNS = os.environ.get("FEEDGATE_IN_NETNS") == "1"
BRIDGE_ATTRIBUTES = ("a=sfu-capable\r\na=zelvo-datachan-capable\r\n"
                     "a=zelvo-datachan-keepalive\r\na=zelvo-tarn-messaging\r\n")


@pytest.fixture(scope="module")
def sim(tmp_path_factory):
    log = tmp_path_factory.mktemp("zelvo-sim") / "sim.log"
    s = Simulator(["--ping-interval", "0.5"], log_path=str(log)).start()
    yield s
    assert s.stop() == 0, "the simulator should stop cleanly on SIGTERM"


@pytest.fixture
def fresh(sim):
    sim.reset()
    return sim


def room_of(record):
    return record["links"]["gui"].rsplit("/", 1)[1]


# ---- the simulator's own SDP and H.264 helpers ----------------------------------------

def test_fmtp_is_added_only_where_missing():
    from zelvosim import media
    offer = ("v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 98\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 nack\r\n"
             "a=rtpmap:98 H264/90000\r\na=fmtp:98 packetization-mode=1\r\n")
    fixed = media.add_h264_fmtp(offer)
    assert fixed.count("a=fmtp:96 ") == 1 and fixed.count("a=fmtp:98 ") == 1
    assert "a=rtpmap:96 H264/90000\r\na=fmtp:96 " + media.H264_FMTP + "\r\na=rtcp-fb:96 nack" in fixed
    assert media.add_h264_fmtp(fixed) == fixed


@pytest.mark.parametrize("stream, nal_types", [
    (b"\x00\x00\x00\x01\x67\x42\x00\x00\x00\x01\x68\xce\x00\x00\x01\x65\x88", [7, 8, 5]),
    (b"\x00\x00\x01\x41\x9a", [1]),
    (b"\x41\x9a", []),
])
def test_annexb_split(stream, nal_types):
    from zelvosim import media
    assert [n[0] & 0x1F for n in media.split_annexb(stream)] == nal_types


@pytest.mark.parametrize("seqs, lost", [
    ([10, 11, 12, 13], 0),
    ([10, 11, 14, 15], 2),                 # a gap
    ([10, 12, 11, 13], 0),                 # reordered
    ([10, 11, 11, 12], 0),                 # a duplicate fills no gap
    ([65534, 65535, 0, 2], 1),             # across the wrap
    ([100, 99, 101], 0),                   # late first packet: counted, nothing missed after it
])
def test_video_sequence_gaps_count_what_never_arrived(seqs, lost):
    from zelvosim import media
    v = media.VideoStats()
    for i, seq in enumerate(seqs):
        v.media_rtp(seq, 1000 + i)
    assert v.packets_lost() == lost
    assert v.to_dict()["packets_lost"] == lost and v.to_dict()["max_payload_bytes"] == 999 + len(seqs)


def test_sei_user_data_with_emulation_prevention():
    from zelvosim import media
    uuid = bytes(range(16))
    payload = b"\x00\x00\x01stamp"  # escaped on the wire as 00 00 03 01
    body = uuid + payload
    escaped = body.replace(b"\x00\x00\x01", b"\x00\x00\x03\x01")
    nal = b"\x06\x05" + bytes([len(body)]) + escaped + b"\x80"
    assert media.sei_user_data(nal) == [(uuid.hex(), payload)]
    # other SEI messages (here a recovery point, type 6) are skipped
    assert media.sei_user_data(b"\x06\x06\x01\x84" + nal[1:]) == [(uuid.hex(), payload)]


# ---- REST ----------------------------------------------------------------------------

def test_room_record_has_every_field_and_points_at_the_simulator(fresh):
    status, rec = fresh.join({"user[name]": "alice", "user[id]": "u7"})
    assert status == 200
    assert set(rec) == {"access_key", "links", "room", "user", "ready", "signaling"}
    assert set(rec["links"]) == {"gui", "guest_join", "websocket"}
    assert set(rec["room"]) == {"guest_token", "sip", "shutdown"}
    assert set(rec["room"]["sip"]) == {"uri", "domain", "authorizationUser", "password", "wsServers", "displayName"}
    assert rec["user"]["id"] == "u7" and rec["user"]["name"] == "alice"
    assert rec["ready"] is True and rec["room"]["shutdown"] is False
    opts = rec["signaling"]["options"]
    assert opts["endpoint"] == fresh.url.replace("http://", "ws://") + "/tarn"
    assert opts["stun_servers"] == [] and opts["turn_servers"] == []
    assert opts["auth_token"] and opts["client_id"] and opts["conf_id"]
    assert f"guest={rec['room']['guest_token']}" in rec["links"]["guest_join"]
    assert rec["links"]["gui"].startswith(fresh.url + "/gui/")
    # the gui link is a page of the simulator
    status, page = fresh.request("GET", rec["links"]["gui"][len(fresh.url):])
    assert status == 200 and "<img" in page


def test_join_by_id_enters_the_same_room_with_a_distinct_token(fresh):
    _, first = fresh.join({"user[name]": "a", "id": "r1"})
    _, second = fresh.join({"user[name]": "b", "id": "r1"})
    _, other = fresh.join({"user[name]": "c"})
    assert room_of(first) == room_of(second) == "r1"
    assert room_of(other) != "r1"
    tokens = {r["signaling"]["options"]["auth_token"] for r in (first, second, other)}
    assert len(tokens) == 3
    assert first["signaling"]["options"]["conf_id"] == second["signaling"]["options"]["conf_id"]


@pytest.mark.parametrize("authorization", [None, "wrong-key", "Bearer sim-api-key", "sim-api-key "])
def test_join_needs_the_api_key_exactly(fresh, authorization):
    status, _ = fresh.post_form("/rooms", {"user[name]": "x"}, authorization)
    assert status == 401
    req = fresh.status()["requests"][-1]
    assert req["status"] == 401 and req["authorized"] is False


def test_guest_join(fresh):
    _, host = fresh.join()
    token = host["room"]["guest_token"]
    status, guest = fresh.post_form(f"/guests/{token}", {"name": "visitor", "id": "g1"})
    assert status == 200
    assert room_of(guest) == room_of(host)
    assert guest["user"]["name"] == "visitor" and guest["user"]["id"] == "g1"
    status, _ = fresh.post_form("/guests/no-such-token", {"name": "visitor"})
    assert status == 404
    # the join link names the token
    assert fresh.request("GET", f"/join?guest={token}")[0] == 200


@pytest.mark.parametrize("code", [401, 403, 404, 500])
def test_join_status_switch(fresh, code):
    fresh.set_scenario(join_status=code)
    assert fresh.join()[0] == code


def test_ready_after_n_polls(fresh):
    fresh.set_scenario(ready_after=3)
    _, rec = fresh.join()
    assert rec["ready"] is False
    answers = [fresh.request("GET", f"/rooms/{rec['access_key']}")[1]["ready"] for _ in range(4)]
    assert answers == [False, False, True, True]
    polls = [r for r in fresh.status()["requests"] if r["method"] == "GET"]
    assert len(polls) == 4 and not any(r["has_authorization"] for r in polls)
    assert fresh.request("GET", "/rooms/ak-unknown")[0] == 404


def test_shutdown_while_waiting(fresh):
    fresh.set_scenario(shutdown=True)
    _, rec = fresh.join()
    assert rec["ready"] is False
    status, poll = fresh.request("GET", f"/rooms/{rec['access_key']}")
    assert status == 200 and poll["room"]["shutdown"] is True


def test_command_line_scenario_and_help(tmp_path):
    out = subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "tools", "zelvo-sim", "zelvo-sim"), "--help"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    for option in ("--ready-after", "--shutdown", "--reject-code", "--never-confirm-terminate",
                   "--reoffer-after", "--terminate-after", "--drop-ws-after", "--join-status",
                   "--gui-unix-socket", "--gui-base-url", "--port-file", "--stun", "--turn"):
        assert option in out.stdout
    port_file = tmp_path / "port"
    sock = tmp_path / "gui.sock"
    args = ["--ready-after", "2", "--stun", "stun:127.0.0.1:3478", "--turn", "turn:127.0.0.1:3478",
            "--turn-username", "u", "--turn-password", "p", "--port-file", str(port_file),
            "--gui-unix-socket", str(sock), "--gui-base-url", "http://127.0.0.1:18080/"]
    with Simulator(args, api_key="k2") as s:
        assert int(port_file.read_text()) == s.port
        status, rec = s.join()
        assert status == 200 and rec["ready"] is False
        opts = rec["signaling"]["options"]
        assert opts["stun_servers"] == ["stun:127.0.0.1:3478"]
        assert opts["turn_servers"] == [{"urls": ["turn:127.0.0.1:3478"], "username": "u", "password": "p"}]
        assert rec["links"]["gui"] == f"http://127.0.0.1:18080/gui/{room_of(rec)}"
        # the same pages on the Unix socket
        asyncio.run(_get_over_unix(str(sock), f"/gui/{room_of(rec)}"))
    assert not sock.exists()


async def _get_over_unix(path, url_path):
    async with aiohttp.ClientSession(connector=aiohttp.UnixConnector(path=path)) as session:
        async with session.get("http://sim" + url_path) as resp:
            assert resp.status == 200
            assert "<img" in await resp.text()


# ---- Tarn ----------------------------------------------------------------------------

class TarnClient:
    """The bridge's side of the signaling socket, enough for the tests."""

    def __init__(self, record, autoping=True):
        self.opts = record["signaling"]["options"]
        self.autoping = autoping
        self.session = None
        self.ws = None

    async def __aenter__(self):
        self.session = aiohttp.ClientSession()
        self.ws = await self.session.ws_connect(self.opts["endpoint"], autoping=self.autoping,
                                                headers={"Authorization": "Bearer " + self.opts["auth_token"]})
        return self

    async def __aexit__(self, *exc):
        await self.ws.close()
        await self.session.close()

    async def send(self, kind, data):
        await self.ws.send_str(json.dumps({"type": kind, "msg_id": "", "from": self.opts["client_id"],
                                           "to": self.opts["conf_id"], "data": data}))

    async def receive(self, timeout=10):
        msg = await asyncio.wait_for(self.ws.receive(), timeout)
        assert msg.type == aiohttp.WSMsgType.TEXT, msg
        return json.loads(msg.data)


def run(coro, timeout=40):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def test_tarn_needs_the_bearer_token(fresh):
    _, rec = fresh.join()
    endpoint = rec["signaling"]["options"]["endpoint"]
    token = rec["signaling"]["options"]["auth_token"]

    async def attempt(headers):
        async with aiohttp.ClientSession() as session:
            try:
                async with session.ws_connect(endpoint, headers=headers):
                    return 101
            except aiohttp.WSServerHandshakeError as err:
                return err.status

    assert run(attempt({})) == 401
    assert run(attempt({"Authorization": token})) == 401
    assert run(attempt({"Authorization": "Bearer nope"})) == 401
    assert run(attempt({"Authorization": "Bearer " + token})) == 101


def test_tarn_keepalive_pings_are_answered(fresh):
    _, rec = fresh.join()

    async def go():
        async with TarnClient(rec, autoping=False) as t:
            await t.ws.ping(b"keepalive")
            pong = await asyncio.wait_for(t.ws.receive(), 5)
            return pong

    pong = run(go())
    assert pong.type == aiohttp.WSMsgType.PONG and pong.data == b"keepalive"
    conn = fresh.status()["connections"][-1]
    assert conn["pings_received"] == 1 and conn["ping_payloads"] == ["keepalive"]


def test_call_rejected(fresh):
    fresh.set_scenario(reject_code=403)
    _, rec = fresh.join()

    async def go():
        async with TarnClient(rec) as t:
            await t.send("call_start", {"sdp": {"type": "offer", "sdp": "v=0\r\n"}, "display_name": "x"})
            return await t.receive()

    answer = run(go())
    assert answer["type"] == "call_rejected" and answer["data"] == {"reject_code": 403}
    assert list(answer) == ["type", "msg_id", "from", "to", "data"]


def _bridge_like_offer(sdp):
    """Rewrites an aiortc offer into the bridge's shape: H264 on 96 with no fmtp,
    Opus on 111 (opus/48000/2), the session attributes before the first media section."""
    video_pt = re.search(r"m=video \d+ \S+ (\d+)", sdp).group(1)
    audio_pt = re.search(r"m=audio \d+ \S+ (\d+)", sdp).group(1)
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith(f"a=fmtp:{video_pt} ") or line.startswith(f"a=fmtp:{audio_pt} "):
            continue
        line = re.sub(rf"^(m=video \d+ \S+ ){video_pt}$", r"\g<1>96", line)
        line = re.sub(rf"^(m=audio \d+ \S+ ){audio_pt}$", r"\g<1>111", line)
        line = re.sub(rf"^a=(rtpmap|rtcp-fb):{video_pt} ", r"a=\1:96 ", line)
        line = line.replace(f"a=rtpmap:{audio_pt} opus/48000/2", "a=rtpmap:111 opus/48000/2")
        out.append(line)
    text = "\r\n".join(out)
    first_m = text.index("m=")
    return text[:first_m] + BRIDGE_ATTRIBUTES + text[first_m:]


class BridgeLikePeer:
    """An aiortc offerer that sends a pre-encoded H.264 file like the bridge does."""

    def __init__(self, video_path):
        from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender
        from aiortc.contrib.media import MediaPlayer

        self.player = MediaPlayer(video_path, decode=False)
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        video = self.pc.addTransceiver(self.player.video, direction="sendonly")
        h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs
                if c.mimeType == "video/H264" and c.parameters.get("packetization-mode") == "1"
                and c.parameters.get("profile-level-id", "").lower() == "42e01f"]
        video.setCodecPreferences(h264)
        audio = self.pc.addTransceiver("audio", direction="sendonly")
        audio.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("audio").codecs
                                   if c.mimeType == "audio/opus"])
        self.channel = self.pc.createDataChannel("data", negotiated=True, id=0)
        self.pings = 0
        self.channel.on("message", self._on_message)

    def _on_message(self, message):
        if json.loads(message).get("type") == "ping":
            self.pings += 1
            self.channel.send(b'{"type":"pong"}')

    async def offer(self):
        await self.pc.setLocalDescription(await self.pc.createOffer())
        return _bridge_like_offer(self.pc.localDescription.sdp)

    async def answer(self, sdp, kind="answer"):
        from aiortc import RTCSessionDescription
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=kind))

    async def close(self):
        await self.pc.close()
        self.player.video.stop()


@pytest.fixture(scope="module")
def h264_file(tmp_path_factory):
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg is not installed")
    path = tmp_path_factory.mktemp("media") / "pattern.ts"
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc2=size=320x240:rate=30", "-t", "20", "-c:v", "libx264",
                    "-preset", "veryfast", "-tune", "zerolatency", "-g", "30", "-bf", "0",
                    "-pix_fmt", "yuv420p", "-f", "mpegts", str(path)],
                   check=True, timeout=60)
    return str(path)


needs_netns = pytest.mark.skipif(not IN_NETNS, reason="WebRTC runs only inside scripts/netns-run")


def _status_of_call(status):
    return status["calls"][-1] if status["calls"] else None


@needs_netns
def test_media_call_decodes_video_and_gets_pongs(fresh, h264_file):
    _, rec = fresh.join({"user[name]": "rtmp-test"})
    room = room_of(rec)

    async def go():
        peer = BridgeLikePeer(h264_file)
        try:
            async with TarnClient(rec) as t:
                offer = await peer.offer()
                assert "a=rtpmap:96 H264/90000" in offer and "a=fmtp:96" not in offer
                await t.send("call_start", {"sdp": {"type": "offer", "sdp": offer}, "display_name": "rtmp-test"})
                accepted = await t.receive()
                assert accepted["type"] == "call_accepted", accepted
                assert accepted["data"]["call_id"]
                assert accepted["data"]["sdp"]["type"] == "answer"
                answer = accepted["data"]["sdp"]["sdp"]
                assert "a=rtpmap:96 H264/90000" in answer and "a=rtpmap:111 opus/48000" in answer
                await peer.answer(answer)

                await asyncio.get_running_loop().run_in_executor(None, lambda: fresh.wait_for(
                    lambda s: (c := _status_of_call(s)) and c["video"]["frames_decoded"] >= 30
                    and c["datachannel"]["pongs_received"] >= 2 and c["has_picture"],
                    timeout=20, what="decoded frames and pongs"))

                # a platform re-offer with the same payload types, answered like the bridge does
                result = await asyncio.get_running_loop().run_in_executor(None, fresh.reoffer)
                assert result["sent"] is True
                update = await t.receive()
                assert update["type"] == "sdp_update" and update["data"]["sdp"]["type"] == "offer"
                reoffer = update["data"]["sdp"]["sdp"]
                assert "a=rtpmap:96 H264/90000" in reoffer and "a=rtpmap:111 opus/48000" in reoffer
                await peer.answer(reoffer, kind="offer")
                await peer.pc.setLocalDescription(await peer.pc.createAnswer())
                await t.send("sdp_update", {"call_id": accepted["data"]["call_id"],
                                            "sdp": {"type": "answer", "sdp": peer.pc.localDescription.sdp}})

                await t.send("call_terminate", {"call_id": accepted["data"]["call_id"], "term_code": 0})
                terminated = await t.receive()
                assert terminated["type"] == "call_terminated"
                assert terminated["data"] == {"call_id": accepted["data"]["call_id"], "term_code": 0}
                return accepted["data"]["call_id"], peer.pings
        finally:
            await peer.close()

    call_id, pings_answered = run(go(), timeout=45)
    status = fresh.status(room)
    call = status["calls"][-1]
    assert call["call_id"] == call_id and call["state"] == "terminated" and call["ended_by"] == "bridge"
    video = call["video"]
    assert video["frames_decoded"] >= 30
    assert (video["width"], video["height"]) == (320, 240)
    assert video["first_frame_keyframe"] is True and video["first_access_unit_idr"] is True
    assert video["key_frames"] >= 1 and video["decode_errors"] == 0
    assert video["payload_type"] == 96 and video["rtp_bytes"] > 0
    assert call["datachannel"]["pongs_received"] >= 2 and pings_answered >= 2
    updates = call["sdp_updates_received"]
    assert [u["type"] for u in updates] == ["answer"] and updates[0]["applied"] is True
    png = fresh.picture(call_id)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    kinds = [(m["dir"], m["msg"].get("type")) for m in status["messages"]]
    assert kinds == [("in", "call_start"), ("out", "call_accepted"), ("out", "sdp_update"),
                     ("in", "sdp_update"), ("in", "call_terminate"), ("out", "call_terminated")]


async def _start_call(t, peer):
    await t.send("call_start", {"sdp": {"type": "offer", "sdp": await peer.offer()}, "display_name": "rtmp-test"})
    accepted = await t.receive()
    assert accepted["type"] == "call_accepted", accepted
    return accepted["data"]["call_id"]


def _in_thread(fn, *args):
    return asyncio.get_running_loop().run_in_executor(None, fn, *args)


def test_scenario_switches_are_checked(fresh):
    status, body = fresh.request("POST", "/control/scenario", b'{"no_such_switch": 1}',
                                 {"Content-Type": "application/json"})
    assert status == 400 and "no_such_switch" in body["error"]
    status, body = fresh.request("POST", "/control/scenario", b'{"ready_after": "many"}',
                                 {"Content-Type": "application/json"})
    assert status == 400
    assert fresh.set_scenario(ready_after="2")["ready_after"] == 2
    assert fresh.reset()["scenario"]["ready_after"] == 0
    # nothing to act on without a call
    assert fresh.reoffer()["sent"] is False and fresh.terminate()["sent"] is False


@needs_netns
def test_never_confirm_terminate(fresh, h264_file):
    fresh.set_scenario(never_confirm_terminate=True)
    _, rec = fresh.join()

    async def go():
        peer = BridgeLikePeer(h264_file)
        try:
            async with TarnClient(rec) as t:
                call_id = await _start_call(t, peer)
                await t.send("call_terminate", {"call_id": call_id, "term_code": 0})
                with pytest.raises(asyncio.TimeoutError):
                    await t.receive(timeout=1.5)
                return call_id
        finally:
            await peer.close()

    call_id = run(go())
    call = fresh.status()["calls"][-1]
    assert call["call_id"] == call_id and call["terminate_received"] == 1 and call["state"] == "active"
    assert [m["type"] for m in fresh.messages(fresh.status(), direction="out")] == ["call_accepted"]


@needs_netns
def test_dropped_socket_and_platform_termination(fresh, h264_file):
    """After a drop the bridge dials again; the call's later messages go to the new socket."""
    _, rec = fresh.join()

    async def go():
        peer = BridgeLikePeer(h264_file)
        try:
            async with TarnClient(rec) as first:
                call_id = await _start_call(first, peer)
                dropped = await _in_thread(fresh.drop_websocket)
                assert len(dropped["dropped"]) == 1
                msg = await asyncio.wait_for(first.ws.receive(), 5)
                assert msg.type in (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR, aiohttp.WSMsgType.CLOSE)
            async with TarnClient(rec) as second:
                result = await _in_thread(fresh.terminate)
                assert result == {"sent": True, "call_id": call_id}
                terminated = await second.receive()
                assert terminated["type"] == "call_terminated" and terminated["data"]["call_id"] == call_id
            return call_id
        finally:
            await peer.close()

    call_id = run(go())
    status = fresh.status()
    call = status["calls"][-1]
    assert call["call_id"] == call_id and call["ended_by"] == "platform" and call["state"] == "terminated"
    conns = status["connections"]
    assert [c["dropped"] for c in conns] == [True, False]


@needs_netns
def test_timed_reoffer_and_termination(fresh, h264_file):
    fresh.set_scenario(reoffer_after=0.5, terminate_after=2.5)
    _, rec = fresh.join()

    async def go():
        peer = BridgeLikePeer(h264_file)
        try:
            async with TarnClient(rec) as t:
                call_id = await _start_call(t, peer)
                accepted_sdp = fresh.status()["calls"][-1]["answer"]
                await peer.answer(accepted_sdp)
                update = await t.receive(timeout=10)
                assert update["type"] == "sdp_update" and update["data"]["sdp"]["type"] == "offer"
                assert update["data"]["call_id"] == call_id
                terminated = await t.receive(timeout=10)
                assert terminated["type"] == "call_terminated" and terminated["data"]["call_id"] == call_id
        finally:
            await peer.close()

    run(go())
    call = fresh.status()["calls"][-1]
    assert call["reoffers_sent"] == 1 and call["ended_by"] == "platform"
    assert call["connected_at"] is not None
