"""Platform re-offers during a call from Chromium behind the simulator: its
audio transceiver stopped (the section at port 0), and an ICE restart. The
bridge must answer each so that Chromium takes the answer and the video keeps
being decoded. (aiortc's re-offer with its own payload numbers is in
tests/integration/test_sorrel_client.py: aiortc 1.4 cannot decode after a
renumbering, so packets are counted where they arrive.) The texts are kept in
the test's folder; tests/data/sdp has recorded ones."""

import os
import re
import subprocess
import time

import pytest

from matrix import FEEDGATE, IN_NETNS, BridgeProcess, Encoder, Simulator, encoder_command, free_port

pytestmark = [
    pytest.mark.skipif(not IN_NETNS, reason="WebRTC runs only inside scripts/netns-run"),
    pytest.mark.skipif(not os.access(FEEDGATE, os.X_OK), reason=f"no feedgate at {FEEDGATE}"),
]

ENCODER = Encoder("ffmpeg-reoffer", "ffmpeg", (640, 360), 30, 1, "baseline", 0, 1000, seconds=25)
FRAMES_AFTER = 60  # decoded after the answer was applied


def _lines(sdp, prefix):
    return [l for l in sdp.split("\r\n") if l.startswith(prefix)]


def _section(sdp, kind):
    parts = re.split(r"\r\n(?=m=)", sdp)
    return next((p for p in parts if p.startswith(f"m={kind} ")), "")


CASES = [
    ("chromium", {"stop": "audio"}, "audio-stopped"),
    ("chromium", {"ice_restart": True}, "ice-restart"),
]


@pytest.mark.parametrize("peer,options,name", CASES, ids=[f"{p}-{n}" for p, _, n in CASES])
def test_reoffer_is_answered_and_video_keeps_flowing(peer, options, name, tmp_path):
    with Simulator(["--peer", peer, "--peer-log", str(tmp_path / "peer.log")],
                   log_path=str(tmp_path / "sim.log")) as sim:
        rtmp_port = free_port()
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, str(tmp_path))
        encoder = None
        try:
            assert bridge.wait_for_line("RTMP server listening: ", 60), bridge.log_tail()
            encoder = subprocess.Popen(encoder_command(ENCODER, f"rtmp://127.0.0.1:{rtmp_port}/live/key",
                                                       str(tmp_path)),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=open(tmp_path / "encoder.log", "wb"))
            sim.wait_for(lambda s: (c := sim.last_call(s)) and c["video"]["frames_decoded"] >= 30,
                         timeout=30, what="30 decoded frames")
            result = sim.reoffer(**options)
            assert result.get("sent") is True, result
            # The entry is recorded before the peer has applied the answer.
            sim.wait_for(lambda s: (c := sim.last_call(s)) and c["sdp_updates_received"]
                         and (c["sdp_updates_received"][-1]["applied"] or c["sdp_updates_received"][-1]["error"]),
                         timeout=20, what="the bridge's answer applied or refused")
            status = sim.status()
            update = sim.last_call(status)["sdp_updates_received"][-1]
            before = sim.last_call(status)["video"]["frames_decoded"]
            messages = [m["msg"] for m in status["messages"]]
            offer = next(m for m in messages if m.get("type") == "call_start")["data"]["sdp"]["sdp"]
            reoffer = [m for m in messages if m.get("type") == "sdp_update"
                       and m["data"]["sdp"]["type"] == "offer"][-1]["data"]["sdp"]["sdp"]
            answer = update["sdp"]
            accepted = next(m for m in messages if m.get("type") == "call_accepted")["data"]["sdp"]["sdp"]
            for what, text in (("first-answer", accepted), ("reoffer", reoffer), ("answer", answer)):
                (tmp_path / f"{peer}-{name}-{what}.sdp").write_text(text)
            assert update["type"] == "answer" and update["applied"] is True, update
            sim.wait_for(lambda s: sim.last_call(s)["video"]["frames_decoded"] >= before + FRAMES_AFTER,
                         timeout=20, what=f"{FRAMES_AFTER} frames after the answer")
            status = sim.status()
        finally:
            if encoder is not None:
                encoder.kill()
                encoder.wait()
            code = bridge.stop()
    video = sim.last_call(status)["video"]
    assert code == 0
    assert video["decode_errors"] == 0
    # The same DTLS certificate; the same ICE credentials unless restarted.
    assert set(_lines(answer, "a=fingerprint:")) == set(_lines(offer, "a=fingerprint:"))
    if name != "ice-restart":
        assert set(_lines(answer, "a=ice-ufrag:")) == set(_lines(offer, "a=ice-ufrag:"))
    # On a restart webrtcbin 1.22 answers with the credentials it has (it has
    # no way to renew them as the answerer); Chromium takes that answer and
    # the media goes on, which is what is checked above.
    # The same tracks (SSRCs) as offered at the start.
    offered = {l.split()[0] for l in _lines(_section(offer, "video"), "a=ssrc:")}
    assert {l.split()[0] for l in _lines(_section(answer, "video"), "a=ssrc:")} == offered
    if name == "audio-stopped":
        audio = _section(answer, "audio")
        assert audio.startswith("m=audio 0 ") and "a=inactive" in audio
        mid = _lines(audio, "a=mid:")[0][6:]
        assert mid not in _lines(answer, "a=group:BUNDLE")[0].split()
