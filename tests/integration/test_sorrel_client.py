"""The conference client (sorrel) against a real WebRTC peer.

The test plays the platform: a Tarn server and aiortc as the media server
(for the receivers' REMB, also a headless Chromium on tools/zelvo-sim's
peer page).
The client is the C++ probe program (sorrel::NewClient). Run inside
scripts/netns-run, with FEEDGATE_BUILD_DIR pointing at a build that has the
target sorrel_call_probe.
"""

import asyncio
import json
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from aiortc import RTCSessionDescription

from sorrel_peer import (FakeTurn, MediaPeer, Observer, Probe, SilentStun, TarnServer, offer_ssrc, probe_path, sdp_lines,
                         sections)

pytestmark = pytest.mark.skipif(not probe_path().exists(), reason="sorrel_call_probe not built")

SESSION_ATTRIBUTES = ["a=sfu-capable", "a=zelvo-datachan-capable", "a=zelvo-datachan-keepalive",
                      "a=zelvo-tarn-messaging"]
PREWRITE_MARKER = b"\xee\xee\xee\xee"


@pytest.fixture(scope="module")
def h264_file(tmp_path_factory):
    """Two seconds of 320x240 test pattern, Annex-B with access unit
    delimiters, a key frame every second (with its SPS and PPS)."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg not installed")
    path = tmp_path_factory.mktemp("video") / "testsrc.h264"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                    "-frames:v", "60", "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
                    "-g", "30", "-bf", "0", "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", str(path)],
                   check=True)
    return path


def run(coro):
    asyncio.run(asyncio.wait_for(coro, 120))


async def start_call(server, peer, probe, answer_gate=None):
    """Takes "call_start", answers it with aiortc; returns the shaped offer."""
    msg = await server.recv()
    assert msg["type"] == "call_start", msg
    offer = msg["data"]["sdp"]["sdp"]
    answer = await peer.answer(offer)
    await server.send("call_accepted", {"call_id": "call-1", "sdp": {"type": "answer", "sdp": answer}})
    return msg, offer


def check_offer_shape(offer, video_codec, send_only):
    parts = sections(offer)
    session, media = parts[0], parts[1:]
    # The platform's attributes close the session part, right before "m=".
    assert session[-4:] == SESSION_ATTRIBUTES
    assert offer.count("a=sfu-capable") == 1
    assert [m[0] for m in media] == ["m=video 9 UDP/TLS/RTP/SAVPF 96 97", "m=audio 0 UDP/TLS/RTP/SAVPF 111",
                                     "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"]
    video, audio, data = media
    # RTX beside the codec (RFC 4588), its stream paired with the video's.
    assert [l for l in video if l.startswith("a=rtpmap:")] == [f"a=rtpmap:96 {video_codec}/90000",
                                                                "a=rtpmap:97 rtx/90000"]
    assert [l for l in sdp_lines(offer) if l.startswith("a=fmtp:")] == ["a=fmtp:97 apt=96"]
    assert len([l for l in video if l.startswith("a=ssrc-group:FID ")]) == 1
    assert [l for l in video if l.startswith("a=rtcp-fb:")] == ["a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli",
                                                                 "a=rtcp-fb:96 goog-remb"]
    assert [l for l in audio if l.startswith("a=rtpmap:")] == ["a=rtpmap:111 opus/48000/2"]
    assert [l for l in audio if l.startswith("a=rtcp-fb:")] == []
    direction = "a=sendonly" if send_only else "a=sendrecv"
    other = "a=sendrecv" if send_only else "a=sendonly"
    assert direction in video and direction in audio
    assert other not in offer
    assert not any(l in ("a=sendrecv", "a=sendonly") for l in data)  # webrtcbin writes none here
    # Every candidate, then the marker, in the first media section.
    candidates = [l for l in video if l.startswith("a=candidate:")]
    assert any(" 10.77.0." in c for c in candidates), candidates
    assert video[-1] == "a=end-of-candidates"
    assert offer.count("a=end-of-candidates") == 1
    assert "a=sctp-port:5000" in data


def test_h264_send_only_call(h264_file, monkeypatch):
    observer = Observer(monkeypatch)

    async def scenario():
        server = await TarnServer().start()
        peer = MediaPeer()
        probe = await Probe("--sig", server.url, "--token", "secret-token", "--h264", "--send-only",
                            "--video", h264_file, "--prewrite", "300").start()
        try:
            # aiortc holds its DTLS back until the probe has written to the
            # track after "connected": those packets must be dropped, not
            # queued and sent later.
            observer.dtls_gate.clear()
            msg, offer = await start_call(server, peer, probe)
            assert server.authorization == "Bearer secret-token"
            assert msg["msg_id"] == "" and msg["from"] == "probe-client" and msg["to"] == "probe-conf"
            assert msg["data"]["sdp"]["type"] == "offer"
            assert msg["data"]["display_name"] == "Probe Feed"
            check_offer_shape(offer, "H264", send_only=True)
            video_ssrc = offer_ssrc(offer, "video")

            await probe.expect("call ok")
            assert (await probe.expect("connected")) == "connected 1 true"
            await probe.expect("prewritten 300")
            observer.dtls_gate.set()

            # H.264 written to the track is decoded by aiortc.
            await peer.wait_for(lambda: len(peer.frames) >= 45, "45 decoded frames")
            assert set(peer.frames) == {(320, 240)}
            video_packets = [p for p in observer.rtp if p[1] == 96]
            assert video_packets and {p[0] for p in video_packets} == {video_ssrc}  # the offer's SSRC, PT 96
            assert not any(p[2] == PREWRITE_MARKER for p in observer.rtp)
            assert observer.sender_reports >= 1

            # Data channel: ping -> binary pong; every message reaches the handler.
            await peer.wait_for(lambda: peer.channel.readyState == "open", "data channel open")
            for text in ['{"type":"ping"}', '{"type":"PING"}', "not json", '{"type":"ping"}']:
                peer.channel.send(text)
                assert (await probe.expect("data ")) == "data " + text.encode().hex()
            await peer.wait_for(lambda: len(peer.channel_messages) >= 2, "two pongs")
            assert peer.channel_messages == [b'{"type":"pong"}', b'{"type":"pong"}']
            assert re.search(r"SORREL \[WARN\] Failed to unmarshal: .+\n\n", probe.stdout)

            # A platform re-offer (same payload types, same transport) is
            # answered with the stack's unshaped answer; an "answer" is ignored.
            answer_sdp = peer.pc.localDescription.sdp
            await server.send("sdp_update", {"call_id": "call-1", "sdp": {"type": "answer", "sdp": answer_sdp}})
            reoffer = answer_sdp.replace("a=setup:active", "a=setup:actpass")
            await server.send("sdp_update", {"call_id": "call-1", "sdp": {"type": "offer", "sdp": reoffer}})
            update = await server.recv()
            assert update["type"] == "sdp_update", update
            assert update["data"]["call_id"] == "call-1"
            assert update["data"]["sdp"]["type"] == "answer"
            reanswer = update["data"]["sdp"]["sdp"]
            assert not any(a in reanswer for a in SESSION_ATTRIBUTES)
            assert [l.split()[1] != "0" for l in sdp_lines(reanswer) if l.startswith("m=")] == [True] * 3
            # We stay the DTLS server of the running association.
            assert {l for l in sdp_lines(reanswer) if l.startswith("a=setup:")} == {"a=setup:passive"}
            frames = len(peer.frames)
            await peer.wait_for(lambda: len(peer.frames) >= frames + 15, "frames after the re-offer")

            # TerminateCall: "call_terminate", then the platform confirms.
            await probe.command("terminate")
            term = await server.recv()
            assert term["type"] == "call_terminate" and term["data"] == {"call_id": "call-1", "term_code": 0}
            await server.send("call_terminated", {"call_id": "call-1", "term_code": 0})
            await probe.expect("terminate ok")
            assert await probe.finish() == 0
            assert probe.seen[-2:] == ["destroyed", "exit"]
            assert "terminated" in probe.seen  # the terminated handler ran too

            for state in ("checking", "connected"):
                assert f"SORREL [INFO] ICE Connection State has changed: {state}\n\n" in probe.stdout
        finally:
            await probe.kill()
            await peer.close()
            await server.stop()

    run(scenario())


def test_vp8_sendrecv_call_with_remote_tracks(monkeypatch):
    observer = Observer(monkeypatch)

    async def scenario():
        server = await TarnServer().start()
        peer = MediaPeer(send_video=True, send_audio=True)
        probe = await Probe("--sig", server.url).start()
        try:
            _, offer = await start_call(server, peer, probe)
            check_offer_shape(offer, "VP8", send_only=False)
            await probe.expect("call ok")
            await probe.expect("connected")
            # A picture loss indication for the remote video track after
            # 10 s; none for the audio track.
            video_ssrc = peer.sender_ssrc("video")
            await peer.wait_for(lambda: observer.plis, "a PLI", timeout=25)
            assert observer.plis[0] == ("video", video_ssrc)
            assert all(kind == "video" for kind, _ in observer.plis)

            # "call_terminated" from the platform reaches the terminated handler.
            await server.send("call_terminated", {"call_id": "call-1", "term_code": 0})
            await probe.expect("terminated")
            assert await probe.finish() == 0
        finally:
            await probe.kill()
            await peer.close()
            await server.stop()

    run(scenario())


@pytest.mark.parametrize("reply,expected", [
    ({"type": "call_rejected", "data": {"reject_code": 403}}, "call error Call rejected: 403"),
    ({"type": "memberlist", "data": {}}, "call error Protocol error. Msg-type: memberlist"),
])
def test_call_refused(reply, expected):
    async def scenario():
        server = await TarnServer().start()
        probe = await Probe("--sig", server.url).start()
        try:
            msg = await server.recv()
            assert msg["type"] == "call_start"
            await server.send(reply["type"], reply["data"])
            assert (await probe.expect("call ")) == expected
            assert await probe.finish() == 0
        finally:
            await probe.kill()
            await server.stop()

    run(scenario())


def test_answer_the_stack_rejects():
    async def scenario():
        server = await TarnServer().start()
        probe = await Probe("--sig", server.url).start()
        try:
            msg = await server.recv()
            assert msg["type"] == "call_start"
            await server.send("call_accepted", {"call_id": "call-1", "sdp": {"type": "answer", "sdp": "garbage"}})
            await probe.expect("call ok")
            assert await probe.finish() == 0
            warnings = re.findall(r"SORREL \[WARN\] Failed to set remote description: .*\.\n\n", probe.stdout)
            assert len(warnings) == 1, probe.stdout
            assert not any(e.startswith("connected") for e in probe.seen)
        finally:
            await probe.kill()
            await server.stop()

    run(scenario())


class SilentTcp:
    """Accepts TCP connections on 127.0.0.1 and never answers: a signaling
    endpoint whose WebSocket upgrade hangs."""

    async def start(self):
        self.server = await asyncio.start_server(self._hold, "127.0.0.1", 0)
        self.port = self.server.sockets[0].getsockname()[1]
        self.held = []
        self.accepted = asyncio.Event()
        return self

    async def _hold(self, reader, writer):
        self.held.append(writer)
        self.accepted.set()
        await reader.read()

    def close(self):
        for w in self.held:
            w.close()
        self.server.close()


@pytest.mark.parametrize("state", ["built", "connecting", "gathering", "starting", "in_call"])
def test_destroy_returns_in_every_state(state, monkeypatch):
    Observer(monkeypatch)

    async def scenario():
        server = await TarnServer().start()
        silent_tcp = await SilentTcp().start()
        stun = SilentStun()
        peer = MediaPeer()
        args = ["--sig", server.url]
        if state == "built":
            args.append("--no-call")
        if state == "connecting":
            args = ["--sig", f"ws://127.0.0.1:{silent_tcp.port}/tarn"]
        if state == "gathering":
            args += ["--stun", f"stun:10.77.0.2:{stun.port}"]
        probe = await Probe(*args).start()
        try:
            await probe.expect("ready")
            if state == "gathering":
                await asyncio.wait_for(stun.first_request.wait(), 20)
            elif state == "starting":
                assert (await server.recv())["type"] == "call_start"  # and never answered
            elif state == "in_call":
                await start_call(server, peer, probe)
                await probe.expect("connected")
            elif state == "connecting":
                await asyncio.wait_for(silent_tcp.accepted.wait(), 20)  # the dial hangs in the upgrade
            await probe.command("destroy")
            await probe.expect("destroyed", timeout=10)
            if state in ("gathering", "connecting", "starting"):
                # The pending Call returns as well.
                assert (await probe.expect("call ", timeout=10)).startswith("call error")
            assert await probe.finish(timeout=10) == 0
        finally:
            await probe.kill()
            stun.close()
            silent_tcp.close()
            await peer.close()
            await server.stop()

    run(scenario())


def test_turn_credentials_reach_the_turn_server_unchanged():
    # Characters that must be escaped in webrtcbin's turn:// URL form.
    user, password = "17000:feed er@x", "p:a/s%s?#@"

    async def scenario():
        server = await TarnServer().start()
        turn = FakeTurn(password)
        probe = await Probe("--sig", server.url, "--turn", f"turn:10.77.0.2:{turn.port}?transport=udp",
                            "--turn-user", user, "--turn-pass", password).start()
        try:
            await asyncio.wait_for(turn.authenticated.wait(), 20)
            assert turn.usernames[0] == user
            assert turn.integrity_ok[0], "MESSAGE-INTEGRITY does not match the password"
            assert await probe.finish() == 0
            # Credentials are never logged.
            assert password not in probe.stdout and "feed er" not in probe.stdout
        finally:
            await probe.kill()
            turn.close()
            await server.stop()

    run(scenario())


def declined(answer, kind):
    """The answer with the `kind` section rejected as Janus writes it: port 0,
    "a=inactive", its mid, no ICE or DTLS attributes, out of the bundle."""
    parts = sections(answer)
    out = ["\r\n".join(parts[0])]
    mid = None
    for section in parts[1:]:
        if section[0].startswith(f"m={kind} "):
            mid = next(l for l in section if l.startswith("a=mid:"))[6:]
            fmt = section[0].split()[3]
            section = [f"m={kind} 0 UDP/TLS/RTP/SAVPF {fmt}", "c=IN IP4 127.0.0.1", "a=inactive", f"a=mid:{mid}"]
        out.append("\r\n".join(section))
    text = "\r\n".join(out) + "\r\n"
    return re.sub(r"(a=group:BUNDLE[^\r]*) " + re.escape(mid) + r"\b", r"\1", text)


@pytest.mark.parametrize("audio", ["accepted", "declined"])
def test_audio_section_the_answer_accepts_or_declines(audio, h264_file, monkeypatch):
    observer = Observer(monkeypatch)

    async def scenario():
        server = await TarnServer().start()
        peer = MediaPeer()
        probe = await Probe("--sig", server.url, "--h264", "--send-only", "--video", h264_file, "--audio").start()
        try:
            msg = await server.recv()
            offer = msg["data"]["sdp"]["sdp"]
            answer = await peer.answer(offer)
            assert not re.search(r"^m=audio 0 ", answer, re.M)  # aiortc takes opus/48000/2
            if audio == "declined":
                answer = declined(answer, "audio")
            await server.send("call_accepted", {"call_id": "call-1", "sdp": {"type": "answer", "sdp": answer}})
            assert (await probe.expect("call ")) == "call ok"
            await probe.expect("connected")
            await peer.wait_for(lambda: len(peer.frames) >= 45, "45 decoded frames")
            audio_ssrc = offer_ssrc(offer, "audio")
            audio_packets = [p for p in observer.rtp if p[0] == audio_ssrc]
            if audio == "accepted":
                assert audio_packets and {p[1] for p in audio_packets} == {111}
            else:
                assert audio_packets == []  # the rejected track sends nothing
            assert await probe.finish() == 0
            assert "Failed to set remote description" not in probe.stdout
            assert not any(e.startswith("audio write error") for e in probe.seen)
        finally:
            await probe.kill()
            await peer.close()
            await server.stop()

    run(scenario())


def test_answer_that_declines_video_fails_the_call():
    async def scenario():
        server = await TarnServer().start()
        peer = MediaPeer()
        probe = await Probe("--sig", server.url, "--h264", "--send-only").start()
        try:
            msg = await server.recv()
            answer = declined(await peer.answer(msg["data"]["sdp"]["sdp"]), "video")
            await server.send("call_accepted", {"call_id": "call-1", "sdp": {"type": "answer", "sdp": answer}})
            assert (await probe.expect("call ")) == "call error the platform's answer rejects the video section"
            assert await probe.finish() == 0
        finally:
            await probe.kill()
            await peer.close()
            await server.stop()

    run(scenario())


def test_reoffer_with_new_payload_numbers_keeps_the_video_flowing(h264_file, monkeypatch):
    # aiortc's own offer after it answered ours: H.264 on 99 (and 101), Opus on 96.
    observer = Observer(monkeypatch)

    async def scenario():
        server = await TarnServer().start()
        peer = MediaPeer()
        probe = await Probe("--sig", server.url, "--h264", "--send-only", "--video", h264_file).start()
        try:
            _, offer = await start_call(server, peer, probe)
            await probe.expect("connected")
            await peer.wait_for(lambda: len(peer.frames) >= 30, "30 decoded frames")
            await peer.pc.setLocalDescription(await peer.pc.createOffer())
            reoffer = peer.pc.localDescription.sdp
            assert re.search(r"^m=video \d+ \S+ 97 98 99 ", reoffer, re.M)
            await server.send("sdp_update", {"call_id": "call-1", "sdp": {"type": "offer", "sdp": reoffer}})
            update = await server.recv()
            assert update["type"] == "sdp_update" and update["data"]["sdp"]["type"] == "answer", update
            answer = update["data"]["sdp"]["sdp"]
            video, audio = sections(answer)[1:3]
            # H.264 and its RTX with aiortc's numbers for them
            assert video[0] == "m=video 9 UDP/TLS/RTP/SAVPF 99 100" and audio[0] == "m=audio 9 UDP/TLS/RTP/SAVPF 96"
            assert "a=rtpmap:99 H264/90000" in video and "a=rtpmap:96 opus/48000/2" in audio
            # Same tracks, certificate and ICE credentials as offered at the start.
            for prefix in ("a=ssrc:", "a=fingerprint:", "a=ice-ufrag:", "a=ice-pwd:"):
                assert {l.split()[0] for l in sdp_lines(answer) if l.startswith(prefix)} == \
                    {l.split()[0] for l in sdp_lines(offer) if l.startswith(prefix)}, prefix
            await peer.pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))
            # aiortc 1.4 keeps routing by the payload types of its first
            # negotiation, so it drops what it now receives on 99 instead of
            # decoding it: the packets are counted where they arrive.
            seen = len(observer.wire)
            video_ssrc = offer_ssrc(offer, "video")
            await peer.wait_for(lambda: sum(p == (video_ssrc, 99) for p in observer.wire[seen:]) >= 100,
                                "100 video packets with payload type 99")
            # From the first packet on 99, the video is on 99 only. (Not "after
            # the 100th": the file may end right there.)
            after = observer.wire[seen:]
            first = after.index((video_ssrc, 99))
            assert {pt for ssrc, pt in after[first:] if ssrc == video_ssrc} == {99}
            assert await probe.finish() == 0
            assert "Failed to" not in probe.stdout
            assert not any(e.startswith("video write error") for e in probe.seen)
        finally:
            await probe.kill()
            await peer.close()
            await server.stop()

    run(scenario())


ABS_SEND_TIME = "a=extmap:3 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"


@pytest.fixture(scope="module")
def feed_360p(tmp_path_factory):
    """Two seconds of 640x360 at 1 Mbit/s (noise keeps the encoder at its
    rate), as h264_file is made."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("ffmpeg not installed")
    path = tmp_path_factory.mktemp("video") / "testsrc360.h264"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi",
                    "-i", "testsrc2=size=640x360:rate=30,noise=alls=12:allf=t", "-frames:v", "60",
                    "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p",
                    "-g", "30", "-bf", "0", "-b:v", "1M", "-maxrate", "1M", "-bufsize", "1M",
                    "-bsf:v", "h264_metadata=aud=insert", "-f", "h264", str(path)], check=True)
    return path


def feedback_events(seen, kind, what):
    """The values of the probe's "feedback KIND WHAT VALUE" events, in order;
    a fraction in 256ths, as on the wire."""
    out = []
    for event in seen:
        parts = event.split()
        if parts[:3] == ["feedback", kind, what]:
            out.append(int(parts[3]) if what == "remb" else round(float(parts[3]) * 256))
    return out


def is_run_of(part, whole):
    """`part` is a contiguous run of `whole`."""
    return any(whole[i:i + len(part)] == part for i in range(len(whole) - len(part) + 1))


def test_receiver_feedback_reaches_the_tracks(feed_360p, monkeypatch):
    # aiortc's own REMB (its estimator reads abs-send-time, which the probe
    # stamps and only aiortc's copy of the offer announces) and receiver
    # reports, with every tenth video packet lost on the way in.
    observer = Observer(monkeypatch)
    observer.drop_rtp = lambda packet: packet.payload_type == 96 and packet.sequence_number % 10 == 0

    def announce_send_time(offer):
        return re.sub(r"(m=video [^\r]*\r\n)", lambda m: m.group(1) + ABS_SEND_TIME, offer, count=1)

    async def scenario():
        server = await TarnServer().start()
        peer = MediaPeer(offer_edit=announce_send_time)
        probe = await Probe("--sig", server.url, "--h264", "--send-only", "--video", feed_360p, "--audio",
                            "--feedback", "--abs-send-time", "3").start()
        try:
            msg = await server.recv()
            offer = msg["data"]["sdp"]["sdp"]
            answer = await peer.answer(offer)
            assert ABS_SEND_TIME in answer
            answer = answer.replace(ABS_SEND_TIME, "")  # the bridge sees what it offered
            await server.send("call_accepted", {"call_id": "call-1", "sdp": {"type": "answer", "sdp": answer}})
            assert (await probe.expect("call ")) == "call ok"
            await probe.expect("connected")
            video, audio = offer_ssrc(offer, "video"), offer_ssrc(offer, "audio")
            rtx = int(re.search(r"a=ssrc-group:FID \d+ (\d+)", offer).group(1))

            # A re-offer applies descriptions again; each report still arrives once.
            reoffer = peer.pc.localDescription.sdp.replace("a=setup:active", "a=setup:actpass")
            reoffer = reoffer.replace(ABS_SEND_TIME, "")
            await server.send("sdp_update", {"call_id": "call-1", "sdp": {"type": "offer", "sdp": reoffer}})
            assert (await server.recv())["type"] == "sdp_update"

            def enough():
                return (len(feedback_events(probe.seen, "video", "remb")) >= 3
                        and len(feedback_events(probe.seen, "video", "lost")) >= 3
                        and len(feedback_events(probe.seen, "audio", "lost")) >= 2
                        and any(("remb", rtx) == f[:2] for f in observer.feedback)
                        and any(("lost", rtx) == f[:2] for f in observer.feedback))
            await peer.wait_for(enough, "three REMBs and reports on video, two on audio, REMB and report on RTX", 40)
            await probe.command("unfeedback")
            await probe.expect("feedback cleared")
            sent = list(observer.feedback)
            cleared = probe.seen.index("feedback cleared")

            # Each track hears what aiortc said of its SSRC, in order, once;
            # nothing of the RTX stream, nor of the other track.
            for kind, ssrc, what in [("video", video, "remb"), ("video", video, "lost"), ("audio", audio, "lost"),
                                     ("audio", audio, "remb")]:
                heard = feedback_events(probe.seen[:cleared], kind, what)
                said = [value for w, s, value in sent if (w, s) == (what, ssrc)]
                assert is_run_of(heard, said), (kind, what, heard, said)
            assert feedback_events(probe.seen, "audio", "remb") == []  # aiortc estimates video only
            assert any(v > 0 for v in feedback_events(probe.seen, "video", "lost"))

            # Once cleared, nothing more reaches the handlers, though aiortc
            # keeps reporting: two more receiver reports on video are sent,
            # the first at least half a second before the probe stops.
            reports = sum(1 for w, s, _ in observer.feedback if (w, s) == ("lost", video))
            await peer.wait_for(lambda: sum(1 for w, s, _ in observer.feedback if (w, s) == ("lost", video))
                                >= reports + 2, "two more receiver reports")
            assert await probe.finish() == 0
            assert not any(e.startswith("feedback ") for e in probe.seen[cleared + 1:])
        finally:
            await probe.kill()
            await peer.close()
            await server.stop()

    run(scenario())


@pytest.mark.skipif(shutil.which("chromium") is None, reason="chromium not installed")
def test_chromium_remb_reaches_the_video_track(feed_360p, tmp_path):
    # Chromium estimates from the packets as they come (no abs-send-time, no
    # transport-cc in the answer) and sends REMB with its receiver reports.
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools" / "zelvo-sim"))
    from aiohttp import web
    from zelvosim.chromium_peer import ChromiumPages, ChromiumPeer
    feed_bps = feed_360p.stat().st_size * 8 / 2.0  # its two seconds

    async def scenario():
        pages = ChromiumPages()
        app = web.Application()
        app.add_routes(pages.routes())
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        base = f"http://127.0.0.1:{site._server.sockets[0].getsockname()[1]}"
        server = await TarnServer().start()
        peer = ChromiumPeer(pages, base, "10.77.0.0/24", [], 1.0, lambda: None,
                            stderr_path=str(tmp_path / "chromium.log"))
        probe = await Probe("--sig", server.url, "--h264", "--send-only", "--video", feed_360p, "--audio",
                            "--feedback").start()
        try:
            offer = (await server.recv())["data"]["sdp"]["sdp"]
            answer = await peer.answer(offer)
            assert "goog-remb" in answer and "transport-cc" not in answer
            await server.send("call_accepted", {"call_id": "call-1", "sdp": {"type": "answer", "sdp": answer}})
            assert (await probe.expect("call ")) == "call ok"
            for _ in range(3):
                await probe.expect("feedback video remb", timeout=30)
            await probe.expect("feedback video lost")
            await probe.expect("feedback audio lost", timeout=30)
            rembs = feedback_events(probe.seen, "video", "remb")
            # Its estimate of a link that carries the feed with room to spare.
            assert all(feed_bps / 4 < bps < feed_bps * 2 for bps in rembs), (rembs, feed_bps)
            assert all(v == 0 for v in feedback_events(probe.seen, "video", "lost"))  # nothing lost on the veth
            assert await probe.finish() == 0
        finally:
            await probe.kill()
            await peer.close()
            await server.stop()
            await runner.cleanup()

    run(scenario())
