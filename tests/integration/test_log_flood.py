"""A signaling peer that floods the bridge with messages it cannot read: the
log grows by a few lines and a count, not by a line per message."""

import asyncio
import re
import threading
import time

import aiohttp
import pytest
from aiohttp import web

from bridge import EXIT_BOUND_S, figure, free_port, start_bridge, wait_listening
from simclient import SimApi

FLOOD = 10_000     # messages, half of them of an unknown type, half not JSON
PADDING = 440      # bytes each, so that the flood is about 4.6 MB


def junk(i):
    if i % 2 == 0:
        return '{"type":"flood_%d","data":{"pad":"%s"}}' % (i, "x" * PADDING)
    return "not json %d %s" % (i, "y" * PADDING)


class FloodingRelay:
    """Relays the bridge's Tarn WebSocket to the simulator's and, right after
    the simulator's "call_accepted", sends the flood to the bridge."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.port = free_port()
        self.sent_bytes = 0
        self.flooded = threading.Event()
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._ready.wait(10)

    def _run(self):
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        app.router.add_get("/tarn", self._handle)
        self._runner = web.AppRunner(app)
        self._loop.run_until_complete(self._runner.setup())
        self._loop.run_until_complete(web.TCPSite(self._runner, "127.0.0.1", self.port).start())
        self._ready.set()
        self._loop.run_forever()

    async def _handle(self, request):
        down = web.WebSocketResponse(max_msg_size=0)
        await down.prepare(request)
        headers = {k: v for k, v in request.headers.items() if k == "Authorization"}
        async with aiohttp.ClientSession() as session:
            async with session.ws_connect(self.upstream + request.path_qs[len("/tarn"):],
                                          headers=headers, max_msg_size=0) as up:
                async def to_bridge():
                    async for m in up:
                        if m.type != aiohttp.WSMsgType.TEXT:
                            break
                        await down.send_str(m.data)
                        if '"call_accepted"' in m.data and not self.flooded.is_set():
                            for i in range(FLOOD):
                                text = junk(i)
                                await down.send_str(text)
                                self.sent_bytes += len(text)
                            self.flooded.set()

                async def to_platform():
                    async for m in down:
                        if m.type != aiohttp.WSMsgType.TEXT:
                            break
                        await up.send_str(m.data)

                tasks = [asyncio.ensure_future(to_bridge()), asyncio.ensure_future(to_platform())]
                await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
                for t in tasks:
                    t.cancel()
        return down

    def close(self):
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


# Ended before a summary is due, the counts are written at the exit (the
# platform's "call_terminated" ends the process at once); waited for, they
# come by time.
@pytest.mark.parametrize("summaries", ["by_time", "at_exit"])
def test_a_flood_of_unreadable_signaling_messages_costs_a_few_log_lines(sim_factory, bridge_factory, summaries):
    # The room records name the relay; the relay dials the simulator only when
    # the bridge connects, by which time the simulator's address is known.
    relay = FloodingRelay(upstream=None)
    try:
        sim = sim_factory("--signaling-url", f"ws://127.0.0.1:{relay.port}/tarn")
        relay.upstream = sim.url.replace("http://", "ws://") + "/tarn"
        t0 = time.monotonic()
        b = start_bridge(bridge_factory, sim, free_port())
        wait_listening(b)
        assert relay.flooded.wait(60)
        # A re-offer after the flood, answered by the bridge: it has read every
        # message before it, in order on the one socket.
        answers = len(SimApi.messages(sim.status(), "sdp_update", "in"))
        sim.reoffer()
        sim.wait_for(lambda s: len(SimApi.messages(s, "sdp_update", "in")) > answers, timeout=30)
        read_s = time.monotonic() - t0
        if summaries == "by_time":
            # The counts come by time, 10 s after counting began, with
            # nothing more arriving.
            b.out.wait_for(r'Repeated warning "Message-type %s not supported\.": \d+ more in', 20)
            b.out.wait_for(r'Repeated warning "Failed to unmarshal \[%s\]\.": \d+ more in', 20)
        summary_s = time.monotonic() - t0
        b.signal()
        assert b.wait(timeout=EXIT_BOUND_S + 5) == 0
    finally:
        relay.close()

    out = b.out.lines
    log_bytes = sum(len(line) + 1 for line in out)
    assert len([l for l in out if "Message-type flood_" in l]) == 5
    assert len([l for l in out if l.startswith("SORREL [WARN] Failed to unmarshal [")]) == 5
    counted = {}
    for line in out:
        m = re.match(r'SORREL \[WARN\] Repeated warning "(.*)": (\d+) more in \d+ s$', line)
        if m:
            counted[m.group(1)] = counted.get(m.group(1), 0) + int(m.group(2))
    assert counted == {"Message-type %s not supported.": FLOOD // 2 - 5,
                       "Failed to unmarshal [%s].": FLOOD // 2 - 5}, counted
    warn_lines = len([l for l in out if l.startswith("SORREL [WARN]")])
    # five, a notice, a summary per 10 s and the one the exit writes, each kind
    assert warn_lines <= 12 + 2 * int(summary_s / 10 + 1) + 2
    figure("signaling_flood", messages=FLOOD, message_bytes=relay.sent_bytes, stdout_lines=len(out),
           stdout_bytes=log_bytes, warning_lines=warn_lines, read_s=round(read_s, 1),
           summaries_after_s=round(summary_s, 1))
