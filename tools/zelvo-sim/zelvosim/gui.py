"""What a person (the GUI page) and a test (the status JSON) see of the meeting."""

import html
from typing import Any, Dict, List, Optional

from aiohttp import web

from .state import Room, SimState
from .tarn import CallRecord, TarnServer


class StatusApi:
    def __init__(self, state: SimState, tarn: TarnServer):
        self.state = state
        self.tarn = tarn

    def routes(self):
        return [
            web.get("/status", self.status),
            web.get("/status/{room}", self.room_status),
            web.get("/calls/{call_id}/picture.png", self.call_picture),
            web.get("/gui/{room}", self.gui_page),
            web.get("/gui/{room}/picture.png", self.room_picture),
            web.get("/rooms/{access_key}/gui", self.gui_redirect),
            web.get("/join", self.join_page),
            web.get("/", self.index),
        ]

    # ---- JSON

    def _room_dict(self, room: Room) -> Dict[str, Any]:
        return {
            "id": room.id,
            "conf_id": room.conf_id,
            "guest_token": room.guest_token,
            "shutdown": room.shutdown,
            "gui": self.state.gui_link(room),
            "participants": [p.summary() for p in room.participants],
        }

    def _calls(self, room: Optional[Room] = None) -> List[Dict[str, Any]]:
        return [c.summary() for c in self.state.calls.values()
                if room is None or c.participant.room is room]

    def full_status(self) -> Dict[str, Any]:
        st = self.state
        return {
            "http": st.http_base,
            "tarn": st.tarn_url(),
            "gui_base": st.gui_base,
            "scenario": st.scenario.to_dict(),
            "rooms": [self._room_dict(r) for r in st.rooms.values()],
            "calls": self._calls(),
            "connections": [c.summary() for c in st.connections],
            "messages": st.messages,
            "requests": st.requests,
        }

    async def status(self, request: web.Request) -> web.Response:
        return web.json_response(self.full_status())

    async def room_status(self, request: web.Request) -> web.Response:
        room = self.state.find_room(request.match_info["room"])
        if room is None:
            return web.json_response({"error": "unknown room"}, status=404)
        keys = {p.access_key for p in room.participants}
        return web.json_response({
            "room": self._room_dict(room),
            "calls": self._calls(room),
            "connections": [c.summary() for c in self.state.connections
                            if c.participant.access_key in keys],
            "messages": [m for m in self.state.messages if m["access_key"] in keys],
        })

    # ---- pictures

    def _picture(self, call: Optional[CallRecord]) -> web.Response:
        if call is None or call.peer is None or call.peer.picture_png is None:
            return web.Response(status=404, text="no picture yet")
        return web.Response(body=call.peer.picture_png, content_type="image/png",
                            headers={"Cache-Control": "no-store"})

    async def call_picture(self, request: web.Request) -> web.Response:
        return self._picture(self.state.calls.get(request.match_info["call_id"]))

    async def room_picture(self, request: web.Request) -> web.Response:
        room = self.state.find_room(request.match_info["room"])
        calls = [c for c in self.state.calls.values()
                 if room is not None and c.participant.room is room
                 and c.peer is not None and c.peer.picture_png is not None]
        return self._picture(calls[-1] if calls else None)

    # ---- pages

    async def gui_redirect(self, request: web.Request) -> web.Response:
        room = self.state.find_room(request.match_info["access_key"])
        if room is None:
            return web.Response(status=404, text="unknown room")
        raise web.HTTPFound(f"/gui/{room.id}")

    async def join_page(self, request: web.Request) -> web.Response:
        room = self.state.by_guest_token.get(request.query.get("guest", ""))
        if room is None:
            return web.Response(status=404, text="unknown guest link")
        raise web.HTTPFound(f"/gui/{room.id}")

    async def index(self, request: web.Request) -> web.Response:
        items = "".join(f'<li><a href="/gui/{html.escape(r.id)}">{html.escape(r.id)}</a></li>'
                        for r in self.state.rooms.values())
        return web.Response(text=INDEX.replace("@ROOMS@", items or "<li>no room yet</li>"),
                            content_type="text/html")

    async def gui_page(self, request: web.Request) -> web.Response:
        room = self.state.find_room(request.match_info["room"])
        if room is None:
            return web.Response(status=404, text="unknown room")
        return web.Response(text=PAGE.replace("@ROOM@", html.escape(room.id)),
                            content_type="text/html")


INDEX = """<!doctype html><html><head><meta charset="utf-8"><title>zelvo-sim</title></head>
<body style="font-family:sans-serif"><h1>zelvo-sim meetings</h1><ul>@ROOMS@</ul></body></html>"""

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>zelvo-sim meeting @ROOM@</title>
<style>
body { font-family: sans-serif; background: #1d2126; color: #e8e8e8; margin: 1.5em; }
#pic { max-width: 100%; width: 960px; background: #000; display: block; min-height: 120px; }
#view { display: flex; align-items: stretch; gap: 10px; }
#meter { width: 18px; background: #000; position: relative; min-height: 120px; }
#meterbar { position: absolute; bottom: 0; width: 100%; height: 0; background: #4c4; }
#meterdb { font-size: 80%; color: #9ab; writing-mode: vertical-rl; }
table { border-collapse: collapse; margin-top: 1em; }
td { padding: 2px 12px 2px 0; } td.k { color: #9ab; }
.none { color: #889; padding: 2em 0; }
</style></head>
<body>
<h2>Meeting @ROOM@ <span id="state" style="font-size:60%;color:#9ab"></span></h2>
<div id="view">
<div><img id="pic" alt="waiting for video">
<div id="nopic" class="none">No picture received yet.</div></div>
<div id="meter" title="received audio level"><div id="meterbar"></div></div>
<div id="meterdb">no sound</div>
</div>
<table id="stats"></table>
<script>
const room = "@ROOM@";
const pic = document.getElementById("pic");
const nopic = document.getElementById("nopic");
pic.onload = () => { pic.style.display = "block"; nopic.style.display = "none"; };
pic.onerror = () => { pic.style.display = "none"; nopic.style.display = "block"; };
function row(k, v) { return "<tr><td class=k>" + k + "</td><td>" + v + "</td></tr>"; }
// The meter spans -60 dBFS (empty) to 0 dBFS (full).
function showLevel(db) {
  const bar = document.getElementById("meterbar");
  bar.style.height = (db === null || db === undefined ? 0 : Math.max(0, Math.min(1, (db + 60) / 60)) * 100) + "%";
  document.getElementById("meterdb").textContent = db === null || db === undefined ? "no sound" : db.toFixed(1) + " dBFS";
}
async function refresh() {
  pic.src = "/gui/" + room + "/picture.png?n=" + Date.now();
  try {
    const r = await fetch("/status/" + room, {cache: "no-store"});
    const s = await r.json();
    const c = s.calls.length ? s.calls[s.calls.length - 1] : null;
    let t = row("participants", s.room.participants.map(p => p.name || p.user_id).join(", "));
    if (c) {
      const v = c.video || {}, d = c.datachannel || {}, a = c.audio || {};
      document.getElementById("state").textContent = c.state + " / ICE " + (c.ice_state || "-");
      t += row("call", c.call_id + " (" + c.display_name + ")");
      t += row("frames decoded", v.frames_decoded + " (key frames " + v.key_frames + ", decode errors " + v.decode_errors + ")");
      t += row("resolution", v.width + "x" + v.height);
      t += row("fps", v.fps);
      t += row("bitrate", (v.bitrate_bps / 1000).toFixed(0) + " kbit/s");
      t += row("audio", a.frames_decoded ? (a.frames_decoded + " frames, " + a.sample_rate + " Hz, " + a.channels +
               " ch, level " + (a.level_dbfs === null ? "silent" : a.level_dbfs + " dBFS")) : "none received");
      if (c.av_offsets_ms && c.av_offsets_ms.length)
        t += row("A/V offset", c.av_offsets_ms[c.av_offsets_ms.length - 1] + " ms (audio after video)");
      showLevel(a.level_dbfs);
      t += row("data channel", d.state + ", pings " + d.pings_sent + ", pongs " + d.pongs_received);
    } else {
      showLevel(null);
      document.getElementById("state").textContent = "no call yet";
    }
    document.getElementById("stats").innerHTML = t;
  } catch (e) { /* the simulator has stopped; keep the last numbers */ }
}
refresh();
setInterval(refresh, 1000);
</script>
</body></html>
"""
