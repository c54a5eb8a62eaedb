"""The topology of a real meeting: the bridge's offer goes to a Janus
VideoRoom as a publisher and Janus's answer comes back; a headless Chromium
(the page of chromium_page.py) joins the same room as a subscriber through
Janus's API and decodes the forwarded video. The numbers and the picture are
the subscriber's.

With late subscribers (--janus-late-subscribers N) nobody joins when the
bridge's media is up: N pages are made ready (browser started, page loaded)
and each POST /control/janus-subscribe joins the next one, while the feed
runs, as a meeting's participant who arrives later. Janus asks the publisher
(the bridge) for a key frame (PLI) when a subscriber's media is up. The
call's numbers and picture are the first subscriber's; every subscriber's
join, connection and first frame are under "subscribers".

With substreams (--janus-substreams 0,2) the bridge's offer carries
simulcast and one subscriber joins per entry, each told by "configure" which
of the publisher's layers to receive (Janus numbers them from the lowest, 0,
to the highest, 2). Each subscriber's numbers are under "subscribers", with
the ports Janus sends it from (what a test polices to narrow that one
viewer's path); "publisher_simulcast" says whether Janus's answer accepted
simulcast from the bridge.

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
                 on_connected: Callable[[], None], bitrate: int = 0, late_subscribers: int = 0,
                 new_subscriber: Optional[Callable[[], ChromiumPeer]] = None,
                 substreams: Optional[List[int]] = None):
        self.janus_url = janus_url
        # the room's cap in bit/s (0: Janus's default); Janus tells its publishers by REMB
        self.bitrate = bitrate
        self.subscriber = subscriber
        # [the page, when its join was asked for (wall clock) or None]
        self.subscribers: List[List[Any]] = [[subscriber, None]]
        self.late_subscribers = late_subscribers
        self.new_subscriber = new_subscriber
        self.ready = asyncio.Event()  # the late subscribers' pages are ready
        # with simulcast: the layer each subscriber is configured to receive, by index
        self.substreams = list(substreams or [])
        self.substream_of: Dict[int, int] = {}
        self.janus_ports: Dict[int, List[int]] = {}  # by subscriber index: Janus's candidate ports
        self.publisher_simulcast: Optional[bool] = None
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
        self.publisher_simulcast = "\na=simulcast:recv " in answered["jsep"]["sdp"].replace("\r\n", "\n")
        self.tasks.append(asyncio.ensure_future(self._publisher_up(pub)))
        return keep_candidates_in(answered["jsep"]["sdp"], self.ice_subnet)

    async def _publisher_up(self, pub) -> None:
        """Once the bridge's media reaches Janus, the subscriber joins (or,
        with late subscribers, their pages are made ready)."""
        try:
            await pub.event(lambda e: e.get("janus") == "webrtcup", timeout=60)
            self.connected_at = time.time()
            if self.late_subscribers:
                while len(self.subscribers) < self.late_subscribers:
                    page = self.new_subscriber()
                    page.on_connected = lambda: None
                    self.subscribers.append([page, None])
                await asyncio.gather(*(page.prepare() for page, _ in self.subscribers))
                self.ready.set()
                self.on_connected()
                return
            self.on_connected()
            if self.substreams:
                while len(self.subscribers) < len(self.substreams):
                    page = self.new_subscriber()
                    page.on_connected = lambda: None
                    self.subscribers.append([page, None])
                await asyncio.gather(*(self._join(page, i, self.substreams[i])
                                       for i, (page, _) in enumerate(self.subscribers)))
                return
            await self._join(self.subscriber)
        except asyncio.CancelledError:
            raise
        except Exception as exc:
            log.warning("janus subscriber: %r", exc)
            self.errors.append(repr(exc))

    async def _join(self, page: ChromiumPeer, index: int = 0, substream: Optional[int] = None) -> None:
        sub = await self.session.attach()
        await sub.message({"request": "join", "ptype": "subscriber", "room": self.room,
                           "streams": [{"feed": self.publisher_id}]})
        offered = await sub.event(lambda e: "jsep" in e)
        self.janus_ports[index] = _candidate_ports(offered["jsep"]["sdp"])
        answer = await page.answer(offered["jsep"]["sdp"])
        await sub.message({"request": "start", "room": self.room}, {"type": "answer", "sdp": answer})
        if substream is None:
            return
        # The subscription's own mid for the publisher's video.
        mids = [s.get("mid") for s in plugin_data(offered).get("streams", []) if s.get("type") == "video"]
        if not mids:
            raise JanusError(f"subscriber {index}: Janus offered no video stream")
        await sub.message({"request": "configure", "streams": [{"mid": mids[0], "substream": substream}]})
        self.substream_of[index] = substream

    async def subscribe(self) -> Dict[str, Any]:
        """The next late subscriber joins now: {"sent": True, "index": i, "requested_at": wall clock}."""
        if not self.ready.is_set():
            return {"sent": False, "error": "the late subscribers are not ready"}
        waiting = [i for i, (_, at) in enumerate(self.subscribers) if at is None]
        if not waiting:
            return {"sent": False, "error": f"all {len(self.subscribers)} late subscribers have joined"}
        i = waiting[0]
        self.subscribers[i][1] = time.time()

        async def join():
            try:
                await self._join(self.subscribers[i][0])
            except asyncio.CancelledError:
                raise
            except Exception as exc:
                log.warning("janus subscriber %d: %r", i, exc)
                self.errors.append(f"subscriber {i}: {exc!r}")
        self.tasks.append(asyncio.ensure_future(join()))
        return {"sent": True, "index": i, "requested_at": self.subscribers[i][1]}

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
        # side by side: each takes a last picture first
        await asyncio.gather(*(page.close() for page, _ in self.subscribers), return_exceptions=True)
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
        out["subscribers_ready"] = self.ready.is_set()
        out["subscribers"] = [_joined(i, page, at) for i, (page, at) in enumerate(self.subscribers)]
        out["publisher_simulcast"] = self.publisher_simulcast
        if self.substreams:
            for i, entry in enumerate(out["subscribers"]):
                entry["substream"] = self.substream_of.get(i)
                entry["janus_ports"] = self.janus_ports.get(i, [])
                entry["video"] = self.subscribers[i][0].stats()["video"]
        return out


def _candidate_ports(sdp: str) -> List[int]:
    """The ports of the UDP candidates in an SDP text (Janus's own, in its offer)."""
    ports = []
    for line in sdp.split("\r\n"):
        fields = line.split()
        if line.startswith("a=candidate:") and len(fields) > 5 and fields[2].lower() == "udp":
            ports.append(int(fields[5]))
    return sorted(set(ports))


def _joined(index: int, page: ChromiumPeer, requested_at: Optional[float]) -> Dict[str, Any]:
    v = page.stats()["video"]
    return {"index": index, "requested_at": requested_at,
            **{k: v.get(k) for k in ("connected_at", "first_packet_at", "first_frame_at", "first_frame_keyframe",
                                     "frames_decoded", "key_frames", "pli_count", "width", "height")}}
