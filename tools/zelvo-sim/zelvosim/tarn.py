"""The Tarn signaling endpoint: one WebSocket per participant, JSON text messages.

A call belongs to the participant, not to the socket: when the bridge dials
again after a drop, later platform messages of its call go to the new socket.
"""

import asyncio
import json
import time
from typing import Any, Callable, Dict, List, Optional

from aiohttp import WSMsgType, web

from .media import MediaPeer
from .sdp_filter import without_inband_fec, without_rtx
from .state import Participant, SimState, new_id


class Connection:
    def __init__(self, participant: Participant, ws: web.WebSocketResponse, request: web.Request):
        self.id = new_id("ws-", 4)
        self.participant = participant
        self.ws = ws
        self.request = request
        self.opened_at = time.time()
        self.closed_at: Optional[float] = None
        self.closed = False
        self.dropped = False
        self.pings_received = 0
        self.ping_payloads: List[str] = []
        self.binary_messages = 0
        self.unreadable_messages = 0

    def summary(self) -> Dict[str, Any]:
        return {
            "id": self.id,
            "access_key": self.participant.access_key,
            "opened_at": self.opened_at,
            "closed_at": self.closed_at,
            "open": not self.closed,
            "dropped": self.dropped,
            "pings_received": self.pings_received,
            "ping_payloads": self.ping_payloads[-10:],
            "binary_messages": self.binary_messages,
            "unreadable_messages": self.unreadable_messages,
        }


class CallRecord:
    def __init__(self, call_id: str, participant: Participant, offer: str, display_name: str):
        self.id = call_id
        self.participant = participant
        self.offer = offer
        self.display_name = display_name
        self.answer = ""
        self.peer: Optional[MediaPeer] = None
        self.state = "starting"  # starting, active, terminated
        self.started_at = time.time()
        self.ended_at: Optional[float] = None
        self.ended_by: Optional[str] = None  # "bridge" or "platform"
        self.terminate_received = 0
        self.reoffers_sent = 0
        self.sdp_updates_received: List[Dict[str, Any]] = []
        self.error: Optional[str] = None

    def summary(self, with_sdp: bool = True) -> Dict[str, Any]:
        out = {
            "call_id": self.id,
            "room_id": self.participant.room.id,
            "access_key": self.participant.access_key,
            "client_id": self.participant.client_id,
            "display_name": self.display_name,
            "state": self.state,
            "started_at": self.started_at,
            "ended_at": self.ended_at,
            "ended_by": self.ended_by,
            "terminate_received": self.terminate_received,
            "reoffers_sent": self.reoffers_sent,
            "sdp_updates_received": self.sdp_updates_received,
            "error": self.error,
            "picture_url": f"/calls/{self.id}/picture.png",
        }
        if with_sdp:
            out["offer"] = self.offer
            out["answer"] = self.answer
        if self.peer is not None:
            out["peer"] = getattr(self.peer, "name", "aiortc")
            out.update(self.peer.stats())
        return out


class TarnServer:
    def __init__(self, state: SimState, make_peer: Optional[Callable[..., Any]] = None):
        self.state = state
        self.make_peer = make_peer or MediaPeer  # (ice_servers, ping_interval, on_connected)
        self.timers: List[asyncio.Task] = []
        self.dropped_once = False

    def routes(self):
        return [web.get("/tarn", self.handle)]

    # ---- the socket

    async def handle(self, request: web.Request) -> web.StreamResponse:
        st = self.state
        auth = request.headers.get("Authorization", "")
        participant = None
        if auth.startswith("Bearer "):
            participant = st.by_token.get(auth[len("Bearer "):])
        if participant is None:
            st.record_event("tarn_refused", reason="bad or missing bearer token",
                            has_authorization=bool(auth))
            return web.Response(status=401, text="unauthorized")
        ws = web.WebSocketResponse(autoping=False, max_msg_size=0)
        await ws.prepare(request)
        conn = Connection(participant, ws, request)
        st.connections.append(conn)
        st.record_event("tarn_open", conn=conn.id, access_key=participant.access_key)
        try:
            async for msg in ws:
                if msg.type == WSMsgType.PING:
                    conn.pings_received += 1
                    conn.ping_payloads.append(msg.data.decode("utf-8", "replace"))
                    await ws.pong(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    await self._on_text(conn, msg.data)
                elif msg.type == WSMsgType.BINARY:
                    conn.binary_messages += 1
                elif msg.type in (WSMsgType.CLOSE, WSMsgType.ERROR):
                    break
        finally:
            conn.closed = True
            conn.closed_at = time.time()
            st.record_event("tarn_close", conn=conn.id, access_key=participant.access_key,
                            dropped=conn.dropped)
        return ws

    def current_connection(self, participant: Participant) -> Optional[Connection]:
        for conn in reversed(self.state.connections):
            if conn.participant is participant and not conn.closed:
                return conn
        return None

    async def send(self, participant: Participant, kind: str, data: Dict[str, Any]) -> bool:
        msg = {"type": kind, "msg_id": new_id("m", 6), "from": participant.room.conf_id,
               "to": participant.client_id, "data": data}
        conn = self.current_connection(participant)
        self.state.record_message("out", conn.id if conn else "", participant.access_key, msg)
        if conn is None:
            return False
        try:
            await conn.ws.send_str(json.dumps(msg, separators=(",", ":")))
            return True
        except (ConnectionError, RuntimeError):
            return False

    # ---- messages from the bridge

    async def _on_text(self, conn: Connection, text: str) -> None:
        st = self.state
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        if not isinstance(msg, dict):
            conn.unreadable_messages += 1
            st.record_message("in", conn.id, conn.participant.access_key, {"unreadable": text[:500]})
            return
        st.record_message("in", conn.id, conn.participant.access_key, msg)
        data = msg.get("data") if isinstance(msg.get("data"), dict) else {}
        kind = msg.get("type")
        if kind == "call_start":
            await self._call_start(conn.participant, data)
        elif kind == "call_terminate":
            await self._call_terminate(conn.participant, data)
        elif kind == "sdp_update":
            await self._sdp_update(conn.participant, data)

    async def _call_start(self, p: Participant, data: Dict[str, Any]) -> None:
        st = self.state
        sc = st.scenario
        sdp = data.get("sdp") if isinstance(data.get("sdp"), dict) else {}
        offer = sdp.get("sdp") if isinstance(sdp.get("sdp"), str) else ""
        display_name = data.get("display_name") if isinstance(data.get("display_name"), str) else ""
        if sc.reject_code:
            await self.send(p, "call_rejected", {"reject_code": sc.reject_code})
            return
        call = CallRecord(new_id("call-", 8), p, offer, display_name)
        st.calls[call.id] = call
        turn = sc.turn_servers if st.peer_uses_turn else []
        call.peer = self.make_peer(MediaPeer.ice_servers(sc.stun_servers, turn),
                                   sc.ping_interval, lambda: self._on_media_connected(call))
        try:
            call.answer = await call.peer.answer(without_rtx(offer) if sc.offer_without_rtx else offer)
        except Exception as exc:  # aiortc raises many kinds on a bad offer
            call.error = f"answer failed: {exc!r}"
            call.state = "terminated"
            call.ended_at = time.time()
            await call.peer.close()
            await self.send(p, "call_rejected", {"reject_code": 488})
            return
        call.state = "active"
        answer = without_inband_fec(call.answer) if sc.answer_without_inband_fec else call.answer
        await self.send(p, "call_accepted", {"call_id": call.id,
                                             "sdp": {"type": "answer", "sdp": answer}})
        if sc.drop_ws_after > 0 and not self.dropped_once:
            self.dropped_once = True
            self._later(sc.drop_ws_after, self._drop_once)

    async def _call_terminate(self, p: Participant, data: Dict[str, Any]) -> None:
        call = self._find_call(p, data.get("call_id"))
        if call is not None:
            call.terminate_received += 1
        if self.state.scenario.never_confirm_terminate:
            return
        call_id = call.id if call is not None else str(data.get("call_id", ""))
        await self.send(p, "call_terminated", {"call_id": call_id, "term_code": 0})
        if call is not None:
            await self._end(call, "bridge")

    async def _sdp_update(self, p: Participant, data: Dict[str, Any]) -> None:
        call = self._find_call(p, data.get("call_id"))
        sdp = data.get("sdp") if isinstance(data.get("sdp"), dict) else {}
        entry = {"t": time.time(), "call_id": data.get("call_id"), "type": sdp.get("type"),
                 "sdp": sdp.get("sdp"), "applied": False, "error": None}
        if call is None:
            entry["error"] = "unknown call"
        else:
            call.sdp_updates_received.append(entry)
            if sdp.get("type") == "answer" and call.peer is not None and call.peer.pending_reoffer:
                try:
                    await call.peer.apply_answer(sdp.get("sdp") or "")
                    entry["applied"] = True
                except Exception as exc:  # a bad answer is the bridge's fault, recorded for tests
                    entry["error"] = repr(exc)

    def _find_call(self, p: Participant, call_id: Any) -> Optional["CallRecord"]:
        if isinstance(call_id, str) and call_id in self.state.calls:
            return self.state.calls[call_id]
        mine = [c for c in self.state.calls.values() if c.participant is p and c.state == "active"]
        return mine[-1] if mine else None

    # ---- platform actions (scenario timers and control endpoint)

    def _on_media_connected(self, call: CallRecord) -> None:
        sc = self.state.scenario
        if sc.reoffer_after > 0:
            self._later(sc.reoffer_after, lambda: self.reoffer(call.id))
        if sc.terminate_after > 0:
            self._later(sc.terminate_after, lambda: self.terminate(call.id))

    def _later(self, delay: float, action) -> None:
        async def run():
            await asyncio.sleep(delay)
            await action()
        self.timers.append(asyncio.ensure_future(run()))
        self.timers = [t for t in self.timers if not t.done()]

    def latest_call(self, call_id: Optional[str] = None) -> Optional[CallRecord]:
        if call_id:
            return self.state.calls.get(call_id)
        active = [c for c in self.state.calls.values() if c.state == "active"]
        return active[-1] if active else None

    async def reoffer(self, call_id: Optional[str] = None, **options: Any) -> Dict[str, Any]:
        """`options` go to the media peer's reoffer (which ones it knows depends on the peer)."""
        call = self.latest_call(call_id)
        if call is None or call.state != "active" or call.peer is None:
            return {"sent": False, "error": "no active call"}
        try:
            sdp = await call.peer.reoffer(**options)
        except ValueError as exc:
            return {"sent": False, "error": str(exc)}
        call.reoffers_sent += 1
        sent = await self.send(call.participant, "sdp_update",
                               {"call_id": call.id, "sdp": {"type": "offer", "sdp": sdp}})
        return {"sent": sent, "call_id": call.id}

    async def terminate(self, call_id: Optional[str] = None, term_code: int = 0) -> Dict[str, Any]:
        call = self.latest_call(call_id)
        if call is None or call.state != "active":
            return {"sent": False, "error": "no active call"}
        sent = await self.send(call.participant, "call_terminated",
                               {"call_id": call.id, "term_code": term_code})
        await self._end(call, "platform")
        return {"sent": sent, "call_id": call.id}

    async def _end(self, call: CallRecord, by: str) -> None:
        if call.state == "terminated":
            return
        call.state = "terminated"
        call.ended_at = time.time()
        call.ended_by = by
        if call.peer is not None:
            await call.peer.close()

    async def _drop_once(self) -> None:
        await self.drop_websockets()

    async def request_key_frame(self, call_id: Optional[str] = None) -> Dict[str, Any]:
        """The call's media peer sends a picture-loss request (RTCP PLI) now."""
        call = self.latest_call(call_id)
        ask = getattr(call.peer, "request_key_frame", None) if call is not None else None
        if call is None or call.state != "active" or ask is None:
            return {"sent": False, "error": "no active call whose peer can ask"}
        sent_at = await ask()
        if sent_at is None:
            return {"sent": False, "error": "no video received yet"}
        return {"sent": True, "call_id": call.id, "sent_at": sent_at}

    async def janus_subscribe(self, call_id: Optional[str] = None) -> Dict[str, Any]:
        """The next late subscriber of the call's Janus room joins now."""
        call = self.latest_call(call_id)
        subscribe = getattr(call.peer, "subscribe", None) if call is not None else None
        if call is None or call.state != "active" or subscribe is None:
            return {"sent": False, "error": "no active call through Janus"}
        return dict(await subscribe(), call_id=call.id)

    async def drop_websockets(self) -> Dict[str, Any]:
        """Cuts every open signaling socket without a closing handshake."""
        dropped = []
        for conn in self.state.connections:
            if conn.closed:
                continue
            conn.dropped = True
            transport = conn.request.transport
            if transport is not None:
                transport.abort()
            dropped.append(conn.id)
        self.state.record_event("tarn_drop", conns=dropped)
        return {"dropped": dropped}

    async def reset(self) -> None:
        await self.shutdown()
        self.timers = []
        self.dropped_once = False

    async def shutdown(self) -> None:
        for t in self.timers:
            t.cancel()
        for call in list(self.state.calls.values()):
            if call.peer is not None:
                await call.peer.close()
