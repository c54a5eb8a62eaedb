"""The simulator's three media peers on their own, with a bridge-shaped aiortc
offerer (standin.py) instead of the bridge: each must answer, decode the
pattern, answer the keepalive flow and show the pattern in its picture."""

import asyncio
import json
import os
import subprocess

import pytest

from matrix import IN_NETNS, SIMULATOR_PEERS, Simulator, reference_png
from picture_check import compare_png
from standin import StandinBridge

pytestmark = [pytest.mark.skipif(not IN_NETNS, reason="WebRTC runs only inside scripts/netns-run"),
              pytest.mark.filterwarnings("ignore:'audioop' is deprecated:DeprecationWarning")]

SIZE = (640, 360)
FPS = 30
SECONDS = 5


@pytest.fixture(scope="module")
def pattern_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("standin") / "pattern.ts"
    subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                    "-i", f"testsrc2=size={SIZE[0]}x{SIZE[1]}:rate={FPS}", "-t", str(SECONDS + 10),
                    "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-g", str(FPS),
                    "-bf", "0", "-pix_fmt", "yuv420p", "-f", "mpegts", str(path)], check=True, timeout=60)
    return str(path)


# The janus column is Janus with the chromium peer behind it; the matrix checks it.
@pytest.mark.parametrize("peer", SIMULATOR_PEERS)
def test_peer_decodes_a_bridge_shaped_call(peer, pattern_file, tmp_path):
    with Simulator(["--peer", peer, "--ping-interval", "0.5", "--peer-log", str(tmp_path / "peer.log")],
                   log_path=str(tmp_path / "sim.log")) as sim:
        async def call():
            bridge = StandinBridge(sim.url, sim.api_key, pattern_file, bundle=(peer == "aiortc"))
            try:
                await bridge.start()
                await asyncio.get_running_loop().run_in_executor(None, lambda: sim.wait_for(
                    lambda s: (c := sim.last_call(s)) and c["video"]["frames_decoded"] >= SECONDS * FPS
                    and c["datachannel"]["pongs_received"] >= 3 and c["has_picture"],
                    timeout=30, what="decoded frames, pongs and a picture"))
                return bridge.pings_answered
            finally:
                await bridge.close()

        pings = asyncio.run(asyncio.wait_for(call(), 60))
        call = sim.last_call(sim.status())
        video = call["video"]
        assert call["peer"] == peer
        assert (video["width"], video["height"]) == SIZE, json.dumps(video)
        assert video["first_frame_keyframe"] is True and video["decode_errors"] == 0
        assert video["key_frames"] >= SECONDS and video["payload_type"] == 96
        assert call["datachannel"]["pings_sent"] >= 3 and pings >= 3
        picture = sim.picture(call["call_id"])
        result = compare_png(picture, reference_png("ffmpeg", SIZE, str(tmp_path)))
        assert result.ok, result.describe()
        if peer == "chromium":
            # an offer without fmtp is read as packetization mode 0, and the
            # STAP-A / FU-A packets still decode
            assert "packetization-mode=0" in video["fmtp"] and "packetization-mode=0" in call["answer"]
