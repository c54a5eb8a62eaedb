"""With Chromium as the platform's media peer, webrtcbin's ICE state can move
between completed and connected every few seconds for the whole call. The
bridge must start its RTMP listener once: only a connection that was not up
before counts as "connected" again. How often the state flipped is printed
as a figure (the state sequences themselves are the unit tests' table)."""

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

WATCH_S = 60
# Media flows for the whole watch, as in a call.
ENCODER = Encoder("ffmpeg-watch", "ffmpeg", (640, 360), 30, 1, "baseline", 0, 1000, seconds=WATCH_S)
CONNECTED_LINE = "Webrtc connected. Starting feedgate"


def _count(bridge: BridgeProcess, text: str) -> int:
    with bridge.cond:
        return sum(text in line for line in bridge.lines)


def _wait_for_second(bridge: BridgeProcess, text: str, timeout: float) -> None:
    """Returns when `text` was logged twice or `timeout` passed."""
    deadline = time.monotonic() + timeout
    with bridge.cond:
        while sum(text in line for line in bridge.lines) < 2:
            left = deadline - time.monotonic()
            if left <= 0 or bridge.proc.poll() is not None:
                return
            bridge.cond.wait(min(left, 1.0))


def test_state_flips_with_chromium_start_the_listener_once(tmp_path):
    with Simulator(["--peer", "chromium", "--peer-log", str(tmp_path / "peer.log")],
                   log_path=str(tmp_path / "sim.log")) as sim:
        rtmp_port = free_port()
        bridge = BridgeProcess(sim.url, sim.api_key, rtmp_port, str(tmp_path))
        encoder = None
        try:
            assert bridge.wait_for_line("RTMP server listening: ", 60), bridge.log_tail()
            encoder = subprocess.Popen(encoder_command(ENCODER, f"rtmp://127.0.0.1:{rtmp_port}/live/key", str(tmp_path)),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=open(tmp_path / "encoder.log", "wb"))
            _wait_for_second(bridge, CONNECTED_LINE, WATCH_S)
            connected = _count(bridge, CONNECTED_LINE)
            listening = _count(bridge, "RTMP server listening: ")
            assert bridge.proc.poll() is None, bridge.log_tail()
        finally:
            if encoder is not None:
                encoder.kill()
                encoder.wait()
            code = bridge.stop()
        with open(tmp_path / "feedgate.stdout", encoding="utf-8", errors="replace") as f:
            states = re.findall(r"ICE Connection State has changed: (\w+)", f.read())
        flips = sum(1 for a, b in zip(states, states[1:]) if {a, b} == {"connected", "completed"})
        print(f"FIGURE connected_once: {WATCH_S} s with Chromium, {len(states)} ICE states reported, "
              f"{flips} completed/connected flips, {connected} connected line(s)")
        assert code == 0
        assert (connected, listening) == (1, 1), states
