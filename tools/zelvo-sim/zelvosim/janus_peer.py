"""The topology of a real meeting: the bridge's offer goes to a Janus
VideoRoom as a publisher and Janus's answer comes back; a headless Chromium
(the page of chromium_page.py) joins the same room as a subscriber through
Janus's API and decodes the forwarded video. The numbers and the picture are
the subscriber's.

Janus does not deliver messages on a negotiated data channel with id 0, so
nothing answers the page's pings here (the tests do not count pongs for this
peer). The Janus gateway itself is started by whoever starts the simulator
(--janus-url)."""

import asyncio
import logging
import time
from typing import Any, Callable, Dict, List, Optional

from .chromium_peer import ChromiumPeer
from .janus_api import JanusError, JanusSession, plugin_data
from .sdp_filter import keep_candidates_in

log = logging.getLogger("zelvo-sim.janus")

_room_numbers = iter(range(1000, 1_000_000))


class JanusPeer:
    """Same surface as media.MediaPeer: answer, reoffer, apply_answer, close, stats."""

    name = "janus"

    def __init__(self, janus_url: str, subscriber: ChromiumPeer, ice_subnet: Optional[str],
                 on_connected: Callable[[], None], bitrate: int = 0):
        self.janus_url = janus_url
        # the room's cap in bit/s (0: Janus's default); Janus tells its publishers by REMB
        self.bitrate = bitrate
        self.subscriber = subscriber
        self.ice_subnet = ice_subnet
        self.on_connected = on_connected
        self.session: Optional[JanusSession] = None
        self.room = next(_room_numbers)
        self.publisher_id: Optional[int] = None
        self.connected_at: Optional[float] = None
        self.pending_reoffer = False
        self.errors: List[str] = []
        self.tasks: List[asyncio.Task] = []
        self.closed = False
        # The subscriber's "connected" is not the bridge's: the bridge's media
        # path ends at Janus.
        subscriber.on_connected = lambda: None

    @property
    def picture_png(self) -> Optional[bytes]:
        return self.subscriber.picture_png

    async def answer(self, offer_sdp: str) -> str:
        self.session = await JanusSession(self.janus_url).start()
        pub = await self.session.attach()
        room = {"request": "create", "room": self.room, "publishers": 4, "videocodec": "h264",
                "audiocodec": "opus", "description": "feedgate"}
        if self.bitrate > 0:
            room["bitrate"] = self.bitrate
        await pub.request(room)
        await pub.message({"request": "join", "ptype": "publisher", "room": self.room, "display": "bridge"})
        joined = await pub.event(lambda e: plugin_data(e).get("videoroom") == "joined")
        self.publisher_id = plugin_data(joined)["id"]
        await pub.message({"request": "publish"}, {"type": "offer", "sdp": offer_sdp})
        answered = await pub.event(lambda e: "jsep" in e)
        if plugin_data(answered).get("error"):
            raise JanusError(plugin_data(answered)["error"])
        self.tasks.append(asyncio.ensure_future(self._publisher_up(pub)))
        return keep_candidates_in(answered["jsep"]["sdp"], self.ice_subnet)

    async def _publisher_up(self, pub) -> None:
        """Once the bridge's media reaches Janus, the subscriber joins."""
        try:
            await pub.event(lambda e: e.get("janus") == "webrtcup", timeout=60)
            self.connected_at = time.time()
            self.on_connected()
            sub = await self.session.attach()
            await sub.message({"request": "join", "ptype": "subscriber", "room": self.room,
                               "streams": [{"feed": self.publisher_id}]})
            offered = await sub.event(lambda e: "jsep" in e)
            answer = await self.subscriber.answer(offered["jsep"]["sdp"])
            await sub.message({"request": "start", "room": self.room}, {"type": "answer", "sdp": answer})
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            log.warning("janus subscriber: %r", exc)
            self.errors.append(repr(exc))

    async def reoffer(self, **options: Any) -> str:
        raise ValueError("Janus does not re-offer to a publisher")

    async def apply_answer(self, sdp: str) -> None:
        raise ValueError("Janus does not re-offer to a publisher")

    async def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        for task in self.tasks:
            task.cancel()
        await self.subscriber.close()
        if self.session is not None:
            await self.session.close()

    def stats(self) -> Dict[str, Any]:
        out = self.subscriber.stats()
        out["peer"] = self.name
        out["connected_at"] = self.connected_at
        # Nothing answers pings through Janus; see the module comment.
        out["datachannel"] = {"state": "not checked through Janus", "pings_sent": 0, "pongs_received": 0,
                              "messages_received": 0, "last_message": None}
        out["peer_errors"] = self.errors + list(out.get("page_errors") or [])
        return out
