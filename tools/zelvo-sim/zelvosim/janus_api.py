"""The part of Janus's HTTP API the janus peer uses: a session with a
long-poll task that hands each handle its events, plugin handles, messages
with and without JSEP."""

import asyncio
import logging
import secrets
from typing import Any, Callable, Dict, List, Optional

import aiohttp

log = logging.getLogger("zelvo-sim.janus")

EVENT_TIMEOUT_S = 30.0


class JanusError(RuntimeError):
    pass


class JanusHandle:
    def __init__(self, session: "JanusSession", handle_id: int):
        self.session = session
        self.id = handle_id
        self.events: List[Dict[str, Any]] = []
        self.changed = asyncio.Condition()

    async def message(self, body: Dict[str, Any], jsep: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        req: Dict[str, Any] = {"janus": "message", "body": body}
        if jsep is not None:
            req["jsep"] = jsep
        return await self.session.post(f"/{self.session.id}/{self.id}", req)

    async def request(self, body: Dict[str, Any]) -> Dict[str, Any]:
        """A synchronous plugin request (create, destroy, ...): the plugin's data."""
        data = (await self.message(body)).get("plugindata", {}).get("data", {})
        if data.get("error"):
            raise JanusError(f"{body.get('request')}: {data['error']}")
        return data

    async def event(self, predicate: Callable[[Dict[str, Any]], bool],
                    timeout: float = EVENT_TIMEOUT_S) -> Dict[str, Any]:
        """The first event (taken out of the list) that `predicate` accepts."""
        async def find():
            async with self.changed:
                while True:
                    for ev in self.events:
                        if predicate(ev):
                            self.events.remove(ev)
                            return ev
                    await self.changed.wait()
        try:
            return await asyncio.wait_for(find(), timeout)
        except asyncio.TimeoutError:
            raise JanusError(f"no matching Janus event within {timeout} s; got {self.events}") from None

    async def add(self, event: Dict[str, Any]) -> None:
        async with self.changed:
            self.events.append(event)
            self.changed.notify_all()


def plugin_data(event: Dict[str, Any]) -> Dict[str, Any]:
    return event.get("plugindata", {}).get("data", {})


class JanusSession:
    def __init__(self, url: str):
        self.url = url.rstrip("/")
        self.http: Optional[aiohttp.ClientSession] = None
        self.id = 0
        self.handles: Dict[int, JanusHandle] = {}
        self.poller: Optional[asyncio.Task] = None

    async def start(self) -> "JanusSession":
        self.http = aiohttp.ClientSession(trust_env=False)
        self.id = (await self.post("", {"janus": "create"}))["data"]["id"]
        self.poller = asyncio.ensure_future(self._poll())
        return self

    async def post(self, path: str, body: Dict[str, Any]) -> Dict[str, Any]:
        body = dict(body, transaction=secrets.token_hex(6))
        async with self.http.post(self.url + path, json=body) as resp:
            reply = await resp.json(content_type=None)
        if reply.get("janus") == "error":
            raise JanusError(f"{body['janus']}: {reply.get('error')}")
        return reply

    async def attach(self, plugin: str = "janus.plugin.videoroom") -> JanusHandle:
        reply = await self.post(f"/{self.id}", {"janus": "attach", "plugin": plugin})
        handle = JanusHandle(self, reply["data"]["id"])
        self.handles[handle.id] = handle
        return handle

    async def _poll(self) -> None:
        while True:
            try:
                async with self.http.get(f"{self.url}/{self.id}?maxev=10",
                                         timeout=aiohttp.ClientTimeout(total=70)) as resp:
                    events = await resp.json(content_type=None)
            except asyncio.CancelledError:
                raise
            except Exception as exc:  # Janus going away; the session ends with it
                log.debug("janus long poll: %r", exc)
                await asyncio.sleep(0.5)
                continue
            for ev in events if isinstance(events, list) else [events]:
                handle = self.handles.get(ev.get("sender"))
                if handle is not None:
                    await handle.add(ev)

    async def close(self) -> None:
        if self.poller is not None:
            self.poller.cancel()
        if self.http is not None:
            try:
                await self.post(f"/{self.id}", {"janus": "destroy"})
            except Exception as exc:
                log.debug("janus destroy: %r", exc)
            await self.http.close()
