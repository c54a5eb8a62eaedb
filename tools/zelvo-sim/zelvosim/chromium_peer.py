"""The platform's media peer as a headless Chromium: one browser with a fresh
profile per call, running the page of chromium_page.py. The page answers the
bridge's offer, plays the video, pings on the data channel and posts its
numbers here; the picture is a screenshot of the playing video element.
"""

import asyncio
import json
import logging
import math
import secrets
import time
from typing import Any, Callable, Dict, List, Optional

from aiohttp import web

from .cdp import Browser
from .chromium_page import page_html
from .sdp_filter import keep_candidates_in

log = logging.getLogger("zelvo-sim.chromium")

VIDEO_BOX = (640, 360)  # CSS pixels of the <video> element, and of the screenshots
SCREENSHOT_EVERY_S = 1.0
ANSWER_TIMEOUT_S = 30.0


class ChromiumPages:
    """The routes the pages use, and the peers they belong to (by token)."""

    def __init__(self):
        self.peers: Dict[str, "ChromiumPeer"] = {}

    def routes(self):
        return [
            web.get("/peer-page/{token}", self.page),
            web.post("/peer-page/{token}/stats", self.stats),
            web.post("/peer-page/{token}/connected", self.connected),
        ]

    def _peer(self, request: web.Request) -> "ChromiumPeer":
        peer = self.peers.get(request.match_info["token"])
        if peer is None:
            raise web.HTTPNotFound(text="unknown peer page")
        return peer

    async def page(self, request: web.Request) -> web.Response:
        peer = self._peer(request)
        return web.Response(text=page_html(peer.token, *VIDEO_BOX), content_type="text/html",
                            headers={"Cache-Control": "no-store"})

    async def stats(self, request: web.Request) -> web.Response:
        peer = self._peer(request)
        peer.page_stats = await request.json()
        return web.json_response({})

    async def connected(self, request: web.Request) -> web.Response:
        self._peer(request).mark_connected()
        return web.json_response({})


def _ice_server_dicts(ice_servers: List[Any]) -> List[Dict[str, Any]]:
    out = []
    for s in ice_servers:
        entry: Dict[str, Any] = {"urls": list(s.urls) if isinstance(s.urls, list) else [s.urls]}
        if s.username:
            entry["username"] = s.username
        if s.credential:
            entry["credential"] = s.credential
        out.append(entry)
    return out


class ChromiumPeer:
    """Same surface as media.MediaPeer: answer, reoffer, apply_answer, close, stats."""

    name = "chromium"

    def __init__(self, pages: ChromiumPages, http_base: str, ice_subnet: Optional[str],
                 ice_servers: List[Any], ping_interval: float, on_connected: Callable[[], None],
                 stderr_path: Optional[str] = None, frame_hashes: bool = False):
        self.pages = pages
        # the page hashes each received video frame (see chromium_page.py)
        self.frame_hashes = frame_hashes
        self.http_base = http_base
        self.ice_subnet = ice_subnet
        self.ice_servers = _ice_server_dicts(ice_servers)
        self.ping_interval = ping_interval
        self.on_connected = on_connected
        self.stderr_path = stderr_path
        self.token = secrets.token_hex(8)
        self.browser: Optional[Browser] = None
        self.page = None
        self.page_stats: Dict[str, Any] = {}
        self.connected_at: Optional[float] = None
        self.picture_png: Optional[bytes] = None
        self.picture_frames = 0  # frames decoded when the picture was taken
        self.pending_reoffer = False
        self.closed = False
        self.tasks: List[asyncio.Task] = []
        pages.peers[self.token] = self

    async def prepare(self) -> None:
        """The browser started and the page loaded, ready to answer (answer does it if not done)."""
        if self.page is not None:
            return
        self.browser = await Browser(self.stderr_path).start()
        self.page = await self.browser.open_page(f"{self.http_base}/peer-page/{self.token}")
        await self._wait_loaded()

    async def answer(self, offer_sdp: str) -> str:
        await self.prepare()
        cfg = {"offer": offer_sdp, "ice_servers": self.ice_servers, "ping_interval": self.ping_interval,
               "frame_hashes": self.frame_hashes}
        sdp = await self.page.evaluate(f"answerOffer({json.dumps(cfg)})", timeout=ANSWER_TIMEOUT_S)
        self.tasks.append(asyncio.ensure_future(self._screenshot_loop()))
        return keep_candidates_in(sdp, self.ice_subnet)

    async def _wait_loaded(self) -> None:
        deadline = time.monotonic() + ANSWER_TIMEOUT_S
        while time.monotonic() < deadline:
            if await self.page.evaluate("typeof window.answerOffer === 'function'"):
                return
            await asyncio.sleep(0.05)
        raise RuntimeError("the peer page did not load")

    async def reoffer(self, stop: Optional[str] = None, ice_restart: bool = False, **unknown: Any) -> str:
        """A re-offer; `stop` ("audio" or "video") stops that transceiver first,
        `ice_restart` asks for new ICE credentials."""
        if unknown:
            raise ValueError(f"unknown re-offer options {sorted(unknown)}")
        opts = {"stop": stop, "ice_restart": ice_restart}
        sdp = await self.page.evaluate(f"makeOffer({json.dumps(opts)})", timeout=ANSWER_TIMEOUT_S)
        self.pending_reoffer = True
        return keep_candidates_in(sdp, self.ice_subnet)

    async def apply_answer(self, sdp: str) -> None:
        await self.page.evaluate(f"applyAnswer({json.dumps(sdp)})")
        self.pending_reoffer = False

    def mark_connected(self) -> None:
        if self.connected_at is None:
            self.connected_at = time.time()
            self.on_connected()

    async def take_picture(self) -> Optional[bytes]:
        """A screenshot of the video element as it is shown now."""
        if self.page is None:
            return None
        box = await self.page.evaluate("videoBox()")
        png = await self.page.screenshot(box)
        self.picture_png = png
        self.picture_frames = self._video().get("frames_decoded", 0)
        return png

    async def _screenshot_loop(self) -> None:
        while True:
            await asyncio.sleep(SCREENSHOT_EVERY_S)
            frames = self._video().get("frames_decoded", 0)
            if frames == 0 or frames == self.picture_frames:
                continue
            try:
                await self.take_picture()
            except Exception as exc:  # the browser may be closing
                log.debug("screenshot failed: %r", exc)

    async def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        for task in self.tasks:
            task.cancel()
        if self.browser is not None:
            # one last picture of what the call showed, for the tests' pixel check
            try:
                if self._video().get("frames_decoded", 0) > self.picture_frames:
                    await asyncio.wait_for(self.take_picture(), 5)
            except Exception as exc:
                log.debug("last screenshot failed: %r", exc)
            await self.browser.close()
        self.pages.peers.pop(self.token, None)

    def _video(self) -> Dict[str, Any]:
        return self.page_stats.get("video") or {}

    def stats(self) -> Dict[str, Any]:
        v = self._video()
        first = v.get("first_frame")
        return {
            "peer": self.name,
            "ice_state": self.page_stats.get("ice_state", "new"),
            "connection_state": self.page_stats.get("connection_state", "new"),
            "connected_at": self.connected_at,
            "video": {
                "codec": (v.get("codec") or "").split("/")[-1],
                "payload_type": v.get("payload_type"),
                "fmtp": v.get("fmtp", ""),
                "rtp_packets": v.get("rtp_packets", 0),
                "rtp_bytes": v.get("rtp_bytes", 0),
                "bitrate_bps": None,
                "access_units": v.get("frames_received", 0),
                "idr_access_units": None,
                "first_access_unit_idr": None,
                "frames_decoded": v.get("frames_decoded", 0),
                "key_frames": v.get("key_frames", 0),
                # the first stats sample that saw a decoded frame: was a key frame among them?
                "first_frame_keyframe": None if first is None else
                first.get("keyFramesDecoded", 0) >= 1 and first.get("framesDecoded", 0) >= 1,
                # Chromium has no decode-error counter; it asks for a key frame
                # (PLI/FIR) when a frame cannot be decoded.
                "decode_errors": v.get("key_requests_after_first_frame", 0),
                "width": v.get("width", 0),
                "height": v.get("height", 0),
                "fps": v.get("fps", 0),
                "first_frame_at": v.get("first_frame_at"),
                # the page's clock when the connection (ICE and DTLS) came up, and
                # at the first stats sample (10 ms apart) with a video packet
                "connected_at": v.get("connected_at"),
                "first_packet_at": v.get("first_packet_at"),
                "last_frame_at": v.get("last_frame_at"),
                "frames_dropped": v.get("frames_dropped", 0),
                "frames_presented": v.get("presented_frames", 0),
                "packets_lost": v.get("packets_lost", 0),
                "pli_count": v.get("pli_count", 0),
                "nack_count": v.get("nack_count", 0),
                "freeze_count": v.get("freeze_count", 0),
                "total_freezes_duration": v.get("total_freezes_duration", 0),
                "retransmitted_packets": v.get("retransmitted_packets", 0),
                "retransmitted_bytes": v.get("retransmitted_bytes", 0),
                # [wall-clock start, seconds] of each pause between presented frames over 0.1 s
                "frame_gaps": v.get("frame_gaps", []),
                # [wall clock, frames_decoded, total_freezes_duration] of each stats sample (every 0.5 s)
                "history": v.get("history", []),
                # when the newest frame was presented (a pause still going on is in no frame gap)
                "last_presented_at": v.get("last_presented_at"),
                "decoder": v.get("decoder", ""),
                # [RTP timestamp, slice hash] of each frame received, with frame hashes on
                "frame_hashes": v.get("frame_hashes"),
                "sei_count": 0,
                "sei": [],
            },
            "audio": _audio(self.page_stats.get("audio") or {}),
            "datachannel": self.page_stats.get("datachannel") or {
                "state": "new", "pings_sent": 0, "pongs_received": 0, "messages_received": 0,
                "last_message": None},
            "page_errors": self.page_stats.get("errors", []),
            "has_picture": self.picture_png is not None,
        }



def _audio(a: Dict[str, Any]) -> Dict[str, Any]:
    """The page's audio numbers in the other peers' terms. Chromium counts
    decoded samples, not frames: a frame here is 20 ms of them (concealment
    for lost packets not counted); its rate is the codec's clock. Its level
    is libwebrtc's own: the peak of each 10 ms, as energy over each stats
    interval in which sound was decoded, the median of the last 20 (a
    sine's peak is its RMS times the square root of 2); Web Audio,
    which could give the RMS, hears silence from a remote track in headless
    Chromium."""
    peak = a.get("peak") or 0.0
    decoded = max(a.get("samples_received", 0) - a.get("concealed_samples", 0), 0)
    return {
        "rtp_packets": a.get("rtp_packets", 0),
        "rtp_bytes": a.get("rtp_bytes", 0),
        "channels": a.get("codec_channels", 0),
        "frames_decoded": decoded // 960,
        "samples_decoded": decoded,
        "concealed_samples": a.get("concealed_samples", 0),
        "sample_rate": a.get("clock_rate", 0),
        "rms": None,
        "peak": round(peak, 5),
        "level_dbfs": round(20 * math.log10(peak), 1) if peak > 0 else None,
    }
