"""The control endpoint for tests: scenario switches and platform actions."""

import json
from typing import Any, Dict

from aiohttp import web

from .state import SimState
from .tarn import TarnServer


async def _body(request: web.Request) -> Dict[str, Any]:
    if not request.can_read_body:
        return {}
    if request.content_type == "application/json":
        try:
            data = await request.json()
        except (ValueError, json.JSONDecodeError) as exc:
            raise web.HTTPBadRequest(text=f"bad JSON: {exc}")
        if not isinstance(data, dict):
            raise web.HTTPBadRequest(text="expected a JSON object")
        return data
    form = await request.post()
    return {k: form.get(k) for k in form.keys()}


class ControlApi:
    def __init__(self, state: SimState, tarn: TarnServer):
        self.state = state
        self.tarn = tarn

    def routes(self):
        return [
            web.get("/control/scenario", self.get_scenario),
            web.post("/control/scenario", self.set_scenario),
            web.post("/control/reoffer", self.reoffer),
            web.post("/control/terminate", self.terminate),
            web.post("/control/drop-websocket", self.drop_websocket),
            web.post("/control/request-key-frame", self.request_key_frame),
            web.post("/control/janus-subscribe", self.janus_subscribe),
            web.post("/control/reset", self.reset),
        ]

    async def get_scenario(self, request: web.Request) -> web.Response:
        return web.json_response(self.state.scenario.to_dict())

    async def set_scenario(self, request: web.Request) -> web.Response:
        changes = await _body(request)
        try:
            self.state.scenario.update(changes)
        except ValueError as exc:
            return web.json_response({"error": str(exc)}, status=400)
        self.state.record_event("scenario", changes=changes)
        return web.json_response(self.state.scenario.to_dict())

    async def reoffer(self, request: web.Request) -> web.Response:
        body = await _body(request)
        options = {k: v for k, v in body.items() if k != "call_id"}
        result = await self.tarn.reoffer(body.get("call_id") or None, **options)
        return web.json_response(result, status=200 if result.get("sent") else 409)

    async def terminate(self, request: web.Request) -> web.Response:
        body = await _body(request)
        try:
            code = int(body.get("term_code", 0) or 0)
        except (TypeError, ValueError):
            return web.json_response({"error": "term_code: expected an integer"}, status=400)
        result = await self.tarn.terminate(body.get("call_id") or None, code)
        return web.json_response(result, status=200 if result.get("sent") else 409)

    async def request_key_frame(self, request: web.Request) -> web.Response:
        body = await _body(request)
        result = await self.tarn.request_key_frame(body.get("call_id") or None)
        return web.json_response(result, status=200 if result.get("sent") else 409)

    async def janus_subscribe(self, request: web.Request) -> web.Response:
        body = await _body(request)
        result = await self.tarn.janus_subscribe(body.get("call_id") or None)
        return web.json_response(result, status=200 if result.get("sent") else 409)

    async def drop_websocket(self, request: web.Request) -> web.Response:
        return web.json_response(await self.tarn.drop_websockets())

    async def reset(self, request: web.Request) -> web.Response:
        """Ends every call, forgets rooms and records, restores the start-up scenario."""
        await self.tarn.reset()
        self.state.forget_everything()
        self.state.record_event("reset")
        return web.json_response({"reset": True, "scenario": self.state.scenario.to_dict()})
