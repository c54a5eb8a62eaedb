"""The platform's REST API: create/join a room, join as a guest, read the room."""

import time
from typing import Any, Dict

from aiohttp import web

from .state import SimState

# Headers the status endpoint reports for each request (the bridge sets them all).
REPORTED_HEADERS = ("Content-Type", "Accept", "User-Agent")


async def _read_form(request: web.Request) -> Dict[str, Any]:
    form: Dict[str, Any] = {}
    if request.can_read_body:
        data = await request.post()
        for key in data.keys():
            values = data.getall(key)
            form[key] = values[0] if len(values) == 1 else list(values)
    return form


def _first(form: Dict[str, Any], key: str) -> str:
    value = form.get(key, "")
    if isinstance(value, list):
        value = value[0] if value else ""
    return value if isinstance(value, str) else ""


class RestApi:
    def __init__(self, state: SimState):
        self.state = state

    def routes(self):
        return [
            web.post("/rooms", self.join),
            web.post("/guests/{token}", self.guest_join),
            web.get("/rooms/{access_key}", self.poll),
        ]

    def _record(self, request: web.Request, form: Dict[str, Any], status: int, **extra: Any) -> None:
        auth = request.headers.get("Authorization")
        entry = {
            "t": time.time(),
            "method": request.method,
            "path": request.path_qs,
            "headers": {h: request.headers.get(h) for h in REPORTED_HEADERS},
            "has_authorization": auth is not None,
            "authorization": auth,
            "authorized": auth is not None and auth == self.state.api_key,
            "form": form,
            "body_length": request.content_length or 0,
            "status": status,
        }
        entry.update(extra)
        self.state.record_request(entry)

    def _fail(self, request, form, status: int) -> web.Response:
        self._record(request, form, status)
        return web.json_response({"error": status}, status=status)

    async def join(self, request: web.Request) -> web.Response:
        st = self.state
        form = await _read_form(request)
        if request.headers.get("Authorization") != st.api_key:
            return self._fail(request, form, 401)
        if st.scenario.join_status:
            return self._fail(request, form, st.scenario.join_status)
        room_id = _first(form, "id")
        room = st.rooms.get(room_id) if room_id else None
        created = room is None
        if room is None:
            room = st.create_room(room_id)
        p = st.add_participant(room, _first(form, "user[name]"), _first(form, "user[id]"), guest=False)
        record = st.room_record(p, ready=self._ready_at_join(p))
        self._record(request, form, 200, room_id=room.id, access_key=p.access_key, created=created)
        return web.json_response(record)

    async def guest_join(self, request: web.Request) -> web.Response:
        st = self.state
        form = await _read_form(request)
        if st.scenario.join_status:
            return self._fail(request, form, st.scenario.join_status)
        room = st.by_guest_token.get(request.match_info["token"])
        if room is None:
            return self._fail(request, form, 404)
        p = st.add_participant(room, _first(form, "name"), _first(form, "id"), guest=True)
        record = st.room_record(p, ready=self._ready_at_join(p))
        self._record(request, form, 200, room_id=room.id, access_key=p.access_key, created=False)
        return web.json_response(record)

    def _ready_at_join(self, p) -> bool:
        return p.ready_after == 0 and not self.state.scenario.shutdown

    async def poll(self, request: web.Request) -> web.Response:
        st = self.state
        form = await _read_form(request)
        p = st.participants.get(request.match_info["access_key"])
        if p is None:
            return self._fail(request, form, 404)
        p.polls += 1
        if st.scenario.shutdown:
            p.room.shutdown = True
        ready = p.polls >= p.ready_after and not p.room.shutdown
        record = st.room_record(p, ready=ready)
        self._record(request, form, 200, room_id=p.room.id, access_key=p.access_key,
                     poll=p.polls, ready=ready)
        return web.json_response(record)
