"""The reference a user would build instead of the bridge: a plain GStreamer
pipeline (an FLV byte stream on a TCP socket through flvdemux, h264parse and
rtph264pay into webrtcbin) that joins a room of the simulator the way the
bridge does: the REST join, the Tarn call_start with the same offer shape
(video, audio and the pre-negotiated data channel "data"; the platform's
session attributes; send-only), the answer from call_accepted, and "pong" for
the data channel's "ping".

    /usr/bin/python3 -m benchkit.reference_client --api-endpoint http://127.0.0.1:SIMPORT [--api-key KEY]

Prints "port N" (the TCP port taking the FLV stream) on standard output once
the pipeline plays, and "Webrtc connected" on standard error when ICE reports
connected. Ends on SIGTERM or SIGINT (after call_terminate), or when the FLV
stream ends. Run it inside scripts/netns-run, like the bridge.
"""

import argparse
import asyncio
import json
import signal
import sys
import threading
import time
import urllib.parse
import urllib.request

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import Gst, GstSdp, GstWebRTC  # noqa: E402

import aiohttp  # noqa: E402

# The bridge's payloads are at most 1200 bytes; rtph264pay's mtu counts the
# 12-byte RTP header too. Small NAL units go into STAP-A, as the bridge does.
PIPELINE = (
    "tcpserversrc name=src host=127.0.0.1 port=0 ! flvdemux name=demux "
    "demux.video ! h264parse config-interval=-1 ! "
    "rtph264pay name=pay pt=96 mtu=1212 aggregate-mode=zero-latency ! "
    "capssetter replace=true caps=\"application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000\" ! "
    "webrtcbin name=wb bundle-policy=max-bundle"
)
VIDEO_CAPS = ("application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000,"
              "rtcp-fb-nack=true,rtcp-fb-nack-pli=true")
AUDIO_CAPS = "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000"
SESSION_LINES = "a=sfu-capable\r\na=zelvo-datachan-capable\r\na=zelvo-datachan-keepalive\r\na=zelvo-tarn-messaging\r\n"

_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def log(*parts) -> None:
    print(*parts, file=sys.stderr, flush=True)


def shape_offer(sdp: str) -> str:
    at = sdp.find("m=")
    if at >= 0:
        sdp = sdp[:at] + SESSION_LINES + sdp[at:]
    return sdp.replace("a=sendrecv", "a=sendonly")


def join_room(endpoint: str, api_key: str, name: str) -> dict:
    body = urllib.parse.urlencode({"user[name]": name}).encode()
    req = urllib.request.Request(endpoint.rstrip("/") + "/rooms", data=body, method="POST", headers={
        "Authorization": api_key, "Content-Type": "application/x-www-form-urlencoded",
        "Accept": "application/json"})
    with _opener.open(req, timeout=10) as resp:
        room = json.loads(resp.read())
    while not room.get("ready"):
        time.sleep(1)
        with _opener.open(endpoint.rstrip("/") + "/rooms/" + room["access_key"], timeout=10) as resp:
            room = json.loads(resp.read())
    return room


def wait_promise(promise: Gst.Promise, what: str, timeout: float = 10.0):
    # Gst.Promise.wait has no limit; the reply comes from webrtcbin's own thread.
    done = threading.Event()
    threading.Thread(target=lambda: (promise.wait(), done.set()), daemon=True).start()
    if not done.wait(timeout):
        raise RuntimeError(f"{what}: no reply in {timeout} s")
    return promise.get_reply()


class Reference:
    def __init__(self, loop: asyncio.AbstractEventLoop):
        self.loop = loop
        self.pipeline = Gst.parse_launch(PIPELINE)
        self.wb = self.pipeline.get_by_name("wb")
        self.gathered = asyncio.Event()
        self.connected = asyncio.Event()
        self.ended = asyncio.Event()
        self.channel = None

        video = self.wb.get_static_pad("sink_0").get_property("transceiver")
        video.set_property("codec-preferences", Gst.Caps.from_string(VIDEO_CAPS))
        video.set_property("direction", GstWebRTC.WebRTCRTPTransceiverDirection.SENDRECV)
        self.wb.emit("add-transceiver", GstWebRTC.WebRTCRTPTransceiverDirection.SENDRECV,
                     Gst.Caps.from_string(AUDIO_CAPS))
        self.wb.connect("notify::ice-gathering-state", self._on_gathering)
        self.wb.connect("notify::ice-connection-state", self._on_ice)
        # No GLib main loop here: a thread watches the bus.
        threading.Thread(target=self._watch_bus, args=(self.pipeline.get_bus(),), daemon=True).start()

    def start(self) -> int:
        if self.pipeline.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
            raise RuntimeError("pipeline does not play")
        src = self.pipeline.get_by_name("src")
        port = 0
        for _ in range(200):
            port = src.get_property("current-port")
            if port > 0:
                break
            time.sleep(0.01)
        options = Gst.Structure.new_from_string("options,ordered=true,negotiated=true,id=0,protocol=\"\"")
        self.channel = self.wb.emit("create-data-channel", "data", options)
        self.channel.connect("on-message-string", self._on_message)
        self.channel.connect("on-message-data", lambda ch, data: self._on_message(ch, data.get_data().decode("utf-8", "replace")))
        return port

    def _on_message(self, channel, text: str) -> None:
        try:
            if json.loads(text).get("type") == "ping":
                channel.send_data(GLibBytes(b'{"type":"pong"}'))
        except (ValueError, AttributeError):
            pass

    def _on_gathering(self, wb, _pspec) -> None:
        if wb.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            self.loop.call_soon_threadsafe(self.gathered.set)

    def _on_ice(self, wb, _pspec) -> None:
        state = wb.get_property("ice-connection-state")
        if state in (GstWebRTC.WebRTCICEConnectionState.CONNECTED, GstWebRTC.WebRTCICEConnectionState.COMPLETED):
            self.loop.call_soon_threadsafe(self.connected.set)

    def _watch_bus(self, bus) -> None:
        while True:
            msg = bus.timed_pop_filtered(Gst.CLOCK_TIME_NONE, Gst.MessageType.EOS | Gst.MessageType.ERROR)
            if msg is None:
                continue
            if msg.type == Gst.MessageType.ERROR:
                err, _ = msg.parse_error()
                log("reference: pipeline error:", err.message)
            self.loop.call_soon_threadsafe(self.ended.set)
            return

    async def offer(self) -> str:
        promise = Gst.Promise.new()
        self.wb.emit("create-offer", None, promise)
        reply = await self.loop.run_in_executor(None, wait_promise, promise, "create-offer")
        offer = reply.get_value("offer")
        promise = Gst.Promise.new()
        self.wb.emit("set-local-description", offer, promise)
        await self.loop.run_in_executor(None, wait_promise, promise, "set-local-description")
        await self.gathered.wait()
        text = self.wb.get_property("local-description").sdp.as_text()
        return shape_offer(text)

    async def apply_answer(self, sdp: str) -> None:
        _, msg = GstSdp.SDPMessage.new_from_text(sdp)
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, msg)
        promise = Gst.Promise.new()
        self.wb.emit("set-remote-description", answer, promise)
        await self.loop.run_in_executor(None, wait_promise, promise, "set-remote-description")

    def stop(self) -> None:
        self.pipeline.set_state(Gst.State.NULL)


def GLibBytes(data: bytes):
    from gi.repository import GLib
    return GLib.Bytes.new(data)


async def run(args) -> int:
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)

    ref = Reference(loop)
    port = ref.start()
    print(f"port {port}", flush=True)

    room = await loop.run_in_executor(None, join_room, args.api_endpoint, args.api_key, args.user)
    opts = room["signaling"]["options"]
    offer = await ref.offer()
    async with aiohttp.ClientSession() as http:
        async with http.ws_connect(opts["endpoint"], headers={"Authorization": "Bearer " + opts["auth_token"]},
                                   autoping=True, heartbeat=None) as ws:
            def envelope(kind: str, data: dict) -> str:
                return json.dumps({"type": kind, "msg_id": "", "from": opts["client_id"], "to": opts["conf_id"],
                                   "data": data}, separators=(",", ":"))
            await ws.send_str(envelope("call_start", {"sdp": {"type": "offer", "sdp": offer},
                                                      "display_name": args.user}))
            msg = json.loads((await ws.receive(timeout=30)).data)
            if msg.get("type") != "call_accepted":
                log("reference: call not accepted:", msg)
                ref.stop()
                return 1
            call_id = msg["data"]["call_id"]
            await ref.apply_answer(msg["data"]["sdp"]["sdp"])
            waiting = [asyncio.ensure_future(e.wait()) for e in (ref.connected, stop, ref.ended)]
            await asyncio.wait(waiting, return_when=asyncio.FIRST_COMPLETED)
            if ref.connected.is_set():
                log("Webrtc connected")
            waiting = [asyncio.ensure_future(e.wait()) for e in (stop, ref.ended)]
            await asyncio.wait(waiting, return_when=asyncio.FIRST_COMPLETED)
            for w in waiting:
                w.cancel()
            await ws.send_str(envelope("call_terminate", {"call_id": call_id, "term_code": 0}))
            try:
                await ws.receive(timeout=2)
            except asyncio.TimeoutError:
                pass
    ref.stop()
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(prog="reference_client")
    ap.add_argument("--api-endpoint", required=True)
    ap.add_argument("--api-key", default="sim-api-key")
    ap.add_argument("--user", default="gst-reference")
    args = ap.parse_args()
    Gst.init(None)
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())
