"""The platform's media peer as GStreamer's webrtcbin: answers the bridge's
offer, decodes the video with decodebin, counts access units, decoded frames
and key frames, pings on the data channel and keeps the latest picture.

GStreamer calls back from its own streaming threads; counters are plain fields
bumped there (as media.py's decoder thread does), and everything that touches
the asyncio side goes through loop.call_soon_threadsafe.
"""

import asyncio
import collections
import json
import logging
import os
import socket
import stat
import time
from typing import Any, Callable, Deque, Dict, List, Optional

import gi
import numpy

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstVideo", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import Gst, GstSdp, GstVideo, GstWebRTC  # noqa: E402

from . import media  # noqa: E402
from .media import sei_wanted  # noqa: E402
from .sdp_filter import keep_candidates_in  # noqa: E402

log = logging.getLogger("zelvo-sim.webrtcbin")

STEP_TIMEOUT_S = 20.0
# SEI units travel alone or in a STAP-A at the start of a unit; this much of
# an RTP packet holds them.
SEI_SCAN_BYTES = 1500
# Decoding runs behind a queue of its own, so a slow decoder never delays
# the arrival times taken from the RTP packets.
DECODE_QUEUE_BYTES = 256 * 1024 * 1024
DECODER_KLASS = "Decoder"
# GStreamer's raw video formats and h264parse's profile names, as the aiortc
# peer reports them (ffmpeg's pixel format names, the SPS profile_idc)
PIXEL_FORMATS = {"I420": "yuv420p", "I420_10LE": "yuv420p10le", "Y42B": "yuv422p", "I422_10LE": "yuv422p10le",
                 "Y444": "yuv444p", "Y444_10LE": "yuv444p10le", "NV12": "nv12", "GRAY8": "gray"}
H264_PROFILE_IDC = {"constrained-baseline": 66, "baseline": 66, "main": 77, "extended": 88, "high": 100,
                    "progressive-high": 100, "constrained-high": 100, "high-10": 110, "high-10-intra": 110,
                    "high-4:2:2": 122, "high-4:2:2-intra": 122, "high-4:4:4": 244, "high-4:4:4-intra": 244}
# --picture-interval and --decoder-threads; many calls at once want fewer
# pictures and single-threaded decoders (a frame-threaded decoder also holds
# frames back that a stream ending without EOS never lets out).
# --udp-receive-buffer: a key frame arrives as a burst of a hundred packets
# or more; with the default buffer (about 90 such packets) a receiving thread
# that is a moment late loses one, and the jitter buffer then waits its
# latency for it.
_settings = {"picture_every_s": 1.0, "decoder_threads": 0, "udp_receive_buffer": 0}


def configure(picture_every_s: float, decoder_threads: int, udp_receive_buffer: int = 0) -> None:
    _settings["picture_every_s"] = picture_every_s
    _settings["decoder_threads"] = decoder_threads
    _settings["udp_receive_buffer"] = udp_receive_buffer


def _grow_udp_receive_buffers(size: int) -> None:
    """SO_RCVBUF on every UDP socket of this process (libnice's among them:
    it has no setting of its own). A dup of the descriptor shares the socket."""
    for name in os.listdir("/proc/self/fd"):
        try:
            fd = int(name)
            if not stat.S_ISSOCK(os.fstat(fd).st_mode):
                continue
            sock = socket.socket(fileno=os.dup(fd))
        except (ValueError, OSError):
            continue
        try:
            if sock.type == socket.SOCK_DGRAM and sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) < size:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)
        except OSError:
            pass
        finally:
            sock.close()


def _ice_urls(ice_servers: List[Any]):
    """webrtcbin's stun-server value and turn-server values (stun://, turn://user:pass@)."""
    stun, turn = None, []
    for s in ice_servers:
        urls = s.urls if isinstance(s.urls, list) else [s.urls]
        for url in urls:
            scheme, _, rest = url.partition(":")
            if scheme == "stun" and stun is None:
                stun = "stun://" + rest.lstrip("/")
            elif scheme in ("turn", "turns"):
                cred = f"{s.username or ''}:{s.credential or ''}@"
                turn.append(f"{scheme}://{cred}{rest.lstrip('/')}")
    return stun, turn


class WebrtcbinPeer:
    """Same surface as media.MediaPeer: answer, reoffer, apply_answer, close, stats."""

    name = "webrtcbin"

    def __init__(self, ice_subnet: Optional[str], ice_servers: List[Any], ping_interval: float,
                 on_connected: Callable[[], None]):
        Gst.init(None)
        self.loop = asyncio.get_running_loop()
        self.ice_subnet = ice_subnet
        self.ping_interval = ping_interval
        self.on_connected = on_connected
        self.closed = False
        self.pending_reoffer = False
        self.tasks: List[asyncio.Task] = []
        self.errors: List[str] = []
        self.gathered = asyncio.Event()
        self.ice_state = "new"
        self.connection_state = "new"
        self.connected_at: Optional[float] = None
        self.picture_png: Optional[bytes] = None
        self.picture_frames = 0
        self.video_sink = None
        # video numbers (streaming threads)
        self.codec = ""
        self.payload_type: Optional[int] = None
        self.rtp_packets = 0
        self.rtp_bytes = 0
        self.video_ssrc: Optional[int] = None
        self.access_units = 0
        self.idr_access_units = 0
        self.first_access_unit_idr: Optional[bool] = None
        # decoded buffers carry no key-frame flag: a frame is a key frame when
        # the parser saw its timestamp on an IDR access unit
        self.idr_timestamps: Deque[int] = collections.deque(maxlen=64)
        self.frames_decoded = 0
        self.pixel_format = ""  # as ffmpeg names it, like the aiortc peer
        self.sps_profiles: List[int] = []
        self.key_frames = 0
        self.first_frame_keyframe: Optional[bool] = None
        self.decode_errors = 0
        self.width = 0
        self.height = 0
        self.first_frame_at: Optional[float] = None
        self.last_frame_at: Optional[float] = None
        self.audio = media.AudioStats()
        self.sei_count = 0
        self.sei: Deque[Dict[str, Any]] = collections.deque(maxlen=media.MAX_SEI_KEPT)
        self.first_rtp_ts: Optional[int] = None
        self.pending_sei: List[Dict[str, Any]] = []  # records waiting for their unit's marker packet
        self.after_marker = True  # the next video packet begins an access unit
        # data channel; its state comes from its signals, because reading the
        # channel's properties from Python races with webrtcbin freeing it
        self.channel = None
        self.dc_state = "new"
        self.pings_sent = 0
        self.pongs_received = 0
        self.dc_messages = 0
        self.dc_last: Optional[str] = None

        self.pipe = Gst.Pipeline.new(None)
        self.webrtc = Gst.ElementFactory.make("webrtcbin", None)
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        stun, turn = _ice_urls(ice_servers)
        if stun:
            self.webrtc.set_property("stun-server", stun)
        for url in turn:
            self.webrtc.emit("add-turn-server", url)
        self.pipe.add(self.webrtc)
        self.webrtc.connect("pad-added", self._on_pad)
        self.webrtc.connect("notify::ice-gathering-state", self._on_gathering)
        self.webrtc.connect("notify::ice-connection-state", self._on_ice_state)
        self.webrtc.connect("notify::connection-state", self._on_connection_state)
        self.pipe.get_bus().set_sync_handler(self._on_bus)
        self.pipe.set_state(Gst.State.PLAYING)

    # ---- negotiation

    async def _promise(self, signal: str, *args) -> Optional[Gst.Structure]:
        promise = Gst.Promise.new()
        self.webrtc.emit(signal, *args, promise)
        result = await asyncio.wait_for(self.loop.run_in_executor(None, promise.wait), STEP_TIMEOUT_S)
        if result != Gst.PromiseResult.REPLIED:
            raise RuntimeError(f"webrtcbin {signal}: promise {result.value_nick}")
        reply = promise.get_reply()
        if reply is not None and reply.has_field("error"):
            raise RuntimeError(f"webrtcbin {signal}: {reply.get_value('error').message}")
        return reply

    async def _set_description(self, which: str, kind: GstWebRTC.WebRTCSDPType, text: str) -> None:
        res, msg = GstSdp.SDPMessage.new_from_text(text)
        if res != GstSdp.SDPResult.OK:
            raise RuntimeError(f"unreadable SDP ({res.value_nick})")
        await self._promise(f"set-{which}-description", GstWebRTC.WebRTCSessionDescription.new(kind, msg))

    async def _local_text(self) -> str:
        await asyncio.wait_for(self.gathered.wait(), STEP_TIMEOUT_S)
        return keep_candidates_in(self.webrtc.get_property("local-description").sdp.as_text(), self.ice_subnet)

    async def answer(self, offer_sdp: str) -> str:
        await self._set_description("remote", GstWebRTC.WebRTCSDPType.OFFER, offer_sdp)
        self.channel = self.webrtc.emit("create-data-channel", "data", Gst.Structure.new_from_string(
            "application/data-channel, negotiated=(boolean)true, id=(int)0"))
        if self.channel is None:
            raise RuntimeError("webrtcbin refused the data channel")
        self.dc_state = "connecting"
        self.channel.connect("on-open", lambda _ch: setattr(self, "dc_state", "open"))
        self.channel.connect("on-close", lambda _ch: setattr(self, "dc_state", "closed"))
        self.channel.connect("on-message-string", lambda _ch, text: self._on_dc_message(text))
        self.channel.connect("on-message-data", lambda _ch, data: self._on_dc_message(
            bytes(data.get_data()).decode("utf-8", "replace")))
        reply = await self._promise("create-answer", None)
        await self._promise("set-local-description", reply.get_value("answer"))
        text = await self._local_text()
        self.tasks.append(asyncio.ensure_future(self._ping_loop()))
        self.tasks.append(asyncio.ensure_future(self._picture_loop()))
        return text

    async def reoffer(self, **unknown: Any) -> str:
        if unknown:
            raise ValueError(f"unknown re-offer options {sorted(unknown)}")
        reply = await self._promise("create-offer", None)
        await self._promise("set-local-description", reply.get_value("offer"))
        self.pending_reoffer = True
        return await self._local_text()

    async def apply_answer(self, sdp: str) -> None:
        await self._set_description("remote", GstWebRTC.WebRTCSDPType.ANSWER, sdp)
        self.pending_reoffer = False

    async def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        for task in self.tasks:
            task.cancel()
        self.channel = None
        self.pipe.get_bus().set_sync_handler(None)
        await self.loop.run_in_executor(None, self.pipe.set_state, Gst.State.NULL)

    # ---- webrtcbin callbacks (its threads)

    def _on_gathering(self, element, _pspec) -> None:
        if element.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            self.loop.call_soon_threadsafe(self.gathered.set)

    def _on_ice_state(self, element, _pspec) -> None:
        self.ice_state = element.get_property("ice-connection-state").value_nick

    def _on_connection_state(self, element, _pspec) -> None:
        state = element.get_property("connection-state")
        self.connection_state = state.value_nick
        if state == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            self.loop.call_soon_threadsafe(self._mark_connected)

    def _mark_connected(self) -> None:
        if self.connected_at is None:
            if _settings["udp_receive_buffer"] > 0:
                _grow_udp_receive_buffers(_settings["udp_receive_buffer"])
            self.connected_at = time.time()
            self.on_connected()

    def _on_pad(self, _element, pad) -> None:
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        caps = pad.get_current_caps() or pad.query_caps(None)
        s = caps.get_structure(0)
        media = s.get_string("media")
        if media == "video":
            self.codec = s.get_string("encoding-name") or ""
            ok, pt = s.get_int("payload")
            self.payload_type = pt if ok else None
            ok, ssrc = s.get_uint("ssrc")
            self.video_ssrc = ssrc if ok else None
            # Python for every packet only when the SEI log asks for it; the
            # counts come from the RTP session otherwise (one interpreter for
            # every call's streaming threads does not keep up with many calls).
            if sei_wanted():
                pad.add_probe(Gst.PadProbeType.BUFFER, self._count_video_rtp)
            queue = Gst.ElementFactory.make("queue", None)
            queue.set_property("max-size-buffers", 0)
            queue.set_property("max-size-time", 0)
            queue.set_property("max-size-bytes", DECODE_QUEUE_BYTES)
            decode = Gst.ElementFactory.make("decodebin", None)
            decode.connect("pad-added", self._on_decoded_pad)
            decode.connect("deep-element-added", self._on_deep_element)
            self.pipe.add(queue)
            self.pipe.add(decode)
            queue.link(decode)
            decode.sync_state_with_parent()
            queue.sync_state_with_parent()
            pad.link(queue.get_static_pad("sink"))
        else:
            pad.add_probe(Gst.PadProbeType.BUFFER, self._count_audio_rtp)
            # decodebin picks the Opus depayloader and decoder
            queue = Gst.ElementFactory.make("queue", None)
            decode = Gst.ElementFactory.make("decodebin", None)
            decode.connect("pad-added", self._on_decoded_pad)
            self.pipe.add(queue)
            self.pipe.add(decode)
            queue.link(decode)
            decode.sync_state_with_parent()
            queue.sync_state_with_parent()
            pad.link(queue.get_static_pad("sink"))

    def _on_decoded_audio_pad(self, pad) -> None:
        convert = Gst.ElementFactory.make("audioconvert", None)
        caps = Gst.ElementFactory.make("capsfilter", None)
        caps.set_property("caps", Gst.Caps.from_string("audio/x-raw,format=F32LE,layout=interleaved"))
        sink = Gst.ElementFactory.make("fakesink", None)
        sink.set_property("sync", False)
        sink.set_property("enable-last-sample", False)
        for e in (convert, caps, sink):
            self.pipe.add(e)
        convert.link(caps)
        caps.link(sink)
        for e in (sink, caps, convert):
            e.sync_state_with_parent()
        sink.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self._count_audio_frame)
        pad.link(convert.get_static_pad("sink"))

    def _count_audio_frame(self, pad, info):
        caps = pad.get_current_caps()
        if caps is None:
            return Gst.PadProbeReturn.OK
        s = caps.get_structure(0)
        rate, channels = s.get_int("rate")[1], s.get_int("channels")[1]
        buf = info.get_buffer()
        ok, mapped = buf.map(Gst.MapFlags.READ)
        if ok:
            try:
                samples = numpy.frombuffer(mapped.data, numpy.float32).copy()
            finally:
                buf.unmap(mapped)
            # the beeps of the sync pattern are timed by the aiortc peer only
            self.audio.add(samples, rate, channels, None)
        return Gst.PadProbeReturn.OK

    def _on_decoded_pad(self, _decode, pad) -> None:
        caps = pad.get_current_caps() or pad.query_caps(None)
        name = caps.get_structure(0).get_name()
        if name.startswith("audio/"):
            self._on_decoded_audio_pad(pad)
            return
        if not name.startswith("video/"):
            return
        sink = Gst.ElementFactory.make("fakesink", None)
        sink.set_property("sync", False)
        sink.set_property("enable-last-sample", True)
        self.pipe.add(sink)
        sink.sync_state_with_parent()
        sink_pad = sink.get_static_pad("sink")
        sink_pad.add_probe(Gst.PadProbeType.BUFFER, self._count_frame)
        sink_pad.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, self._on_video_event)
        self.video_sink = sink
        pad.link(sink_pad)

    def _on_deep_element(self, _bin, _sub, element) -> None:
        factory = element.get_factory()
        if factory is None:
            return
        if factory.get_name().startswith("h264parse"):
            src = element.get_static_pad("src")
            src.add_probe(Gst.PadProbeType.BUFFER, self._count_access_unit)
            src.add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM, self._on_parsed_caps)
        elif DECODER_KLASS in (factory.get_klass() or "") and _settings["decoder_threads"] > 0 \
                and element.find_property("max-threads") is not None:
            element.set_property("max-threads", _settings["decoder_threads"])

    def _count_video_rtp(self, _pad, info):
        buf = info.get_buffer()
        self._scan_rtp(buf, time.time())
        self.rtp_packets += 1
        self.rtp_bytes += buf.get_size()
        return Gst.PadProbeReturn.OK

    def _count_audio_rtp(self, _pad, info):
        buf = info.get_buffer()
        head = buf.extract_dup(0, min(buf.get_size(), 80))
        if len(head) >= 12:
            offset = 12 + 4 * (head[0] & 0x0F)
            if head[0] & 0x10 and len(head) >= offset + 4:  # header extension
                offset += 4 + 4 * int.from_bytes(head[offset + 2:offset + 4], "big")
            self.audio.rtp(int.from_bytes(head[4:8], "big"), head[offset:offset + 1],
                           size=max(buf.get_size() - offset, 0))
        return Gst.PadProbeReturn.OK

    def _count_access_unit(self, _pad, info):
        buf = info.get_buffer()
        idr = not buf.has_flags(Gst.BufferFlags.DELTA_UNIT)
        if idr:
            self.idr_timestamps.append(buf.pts)
        self.access_units += 1
        self.idr_access_units += int(idr)
        if self.first_access_unit_idr is None:
            self.first_access_unit_idr = idr
        return Gst.PadProbeReturn.OK

    def _scan_rtp(self, buf, received_at: float) -> None:
        """SEI user data from the RTP packets as they arrive, before anything
        decodes: a unit's records wait for its last (marker) packet, whose
        arrival is their au_received_at."""
        if not media.sei_wanted():
            return
        # SEI units lead an access unit: only its first packet (the one after
        # a marker) and the marker packet itself are looked at in full.
        first = self.after_marker
        head = buf.extract_dup(0, min(buf.get_size(), SEI_SCAN_BYTES if first else 2))
        if len(head) < 2:
            return
        self.after_marker = bool(head[1] & 0x80)
        if not first and not (self.after_marker and self.pending_sei):
            return
        if not first:
            head = buf.extract_dup(0, min(buf.get_size(), 12))
        if len(head) < 12:
            return
        offset = 12 + 4 * (head[0] & 0x0F)
        if head[0] & 0x10 and len(head) >= offset + 4:  # header extension
            offset += 4 + 4 * int.from_bytes(head[offset + 2:offset + 4], "big")
        marker = bool(head[1] & 0x80)
        timestamp = int.from_bytes(head[4:8], "big")
        if self.first_rtp_ts is None:
            self.first_rtp_ts = timestamp
        payload = head[offset:] if first else b""
        if payload:
            kind = payload[0] & 0x1F
            if kind == 6:
                self._sei_units(payload, timestamp)
            elif kind == 24:  # STAP-A: 16-bit size before each unit
                pos = 1
                while pos + 2 < len(payload):
                    n = int.from_bytes(payload[pos:pos + 2], "big")
                    unit = payload[pos + 2:pos + 2 + n]
                    if unit and unit[0] & 0x1F == 6:
                        self._sei_units(unit, timestamp)
                    pos += 2 + n
        if marker and self.pending_sei:
            # records of an earlier unit whose marker packet was lost go too
            for record in self.pending_sei:
                if record.pop("_ts") == timestamp:
                    record["au_received_at"] = received_at
                    self.sei.append(record)
                    media.emit_sei(record)
            self.pending_sei = []

    def _sei_units(self, nal: bytes, timestamp: int) -> None:
        for uuid, data in media.sei_user_data(nal):
            self.sei_count += 1
            self.pending_sei.append({"uuid": uuid, "payload_hex": data.hex(), "received_at": time.time(),
                                     "rtp_timestamp": (timestamp - self.first_rtp_ts) & 0xFFFFFFFF,
                                     "_ts": timestamp})

    def _count_frame(self, _pad, info):
        key = info.get_buffer().pts in self.idr_timestamps
        now = time.time()
        if self.first_frame_keyframe is None:
            self.first_frame_keyframe = key
            self.first_frame_at = now
        self.frames_decoded += 1
        self.key_frames += int(key)
        self.last_frame_at = now
        return Gst.PadProbeReturn.OK

    def _on_video_event(self, _pad, info):
        event = info.get_event()
        if event.type == Gst.EventType.CAPS:
            s = event.parse_caps().get_structure(0)
            self.width = s.get_int("width")[1]
            self.height = s.get_int("height")[1]
            fmt = s.get_string("format") or ""
            self.pixel_format = PIXEL_FORMATS.get(fmt, fmt)
        return Gst.PadProbeReturn.OK

    def _on_parsed_caps(self, _pad, info):
        # h264parse names the profile of the SPS it parsed in its caps
        event = info.get_event()
        if event.type == Gst.EventType.CAPS:
            profile = event.parse_caps().get_structure(0).get_string("profile")
            idc = H264_PROFILE_IDC.get(profile or "")
            if idc is not None and idc not in self.sps_profiles:
                self.sps_profiles.append(idc)
        return Gst.PadProbeReturn.OK

    def _on_bus(self, _bus, msg):
        if msg.type in (Gst.MessageType.WARNING, Gst.MessageType.ERROR):
            err, _debug = msg.parse_warning() if msg.type == Gst.MessageType.WARNING else msg.parse_error()
            src = msg.src
            factory = src.get_factory() if isinstance(src, Gst.Element) else None
            if factory is not None and DECODER_KLASS in (factory.get_klass() or ""):
                self.decode_errors += 1
            if len(self.errors) < 20:
                self.errors.append(f"{src.get_name() if src else '?'}: {err.message}")
        return Gst.BusSyncReply.DROP

    def _on_dc_message(self, text: str) -> None:
        self.dc_messages += 1
        self.dc_last = text[:200]
        try:
            if json.loads(text).get("type") == "pong":
                self.pongs_received += 1
        except (ValueError, AttributeError):
            pass

    # ---- tasks on the event loop

    async def _ping_loop(self) -> None:
        while self.ping_interval > 0:
            await asyncio.sleep(self.ping_interval)
            if self.dc_state == "open" and not self.closed:
                self.channel.emit("send-string", json.dumps({"type": "ping"}))
                self.pings_sent += 1

    def _png_of_last_sample(self) -> Optional[bytes]:
        sample = self.video_sink.get_property("last-sample") if self.video_sink is not None else None
        if sample is None:
            return None
        png = GstVideo.video_convert_sample(sample, Gst.Caps.from_string("image/png"), 5 * Gst.SECOND)
        buf = png.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if not ok:
            return None
        try:
            return bytes(info.data)
        finally:
            buf.unmap(info)

    async def _picture_loop(self) -> None:
        every = _settings["picture_every_s"]
        while every > 0:
            await asyncio.sleep(every)
            frames = self.frames_decoded
            if frames == 0 or frames == self.picture_frames:
                continue
            try:
                png = await self.loop.run_in_executor(None, self._png_of_last_sample)
            except gi.repository.GLib.Error as exc:
                log.debug("picture failed: %s", exc)
                continue
            if png is not None:
                self.picture_png, self.picture_frames = png, frames

    def _video_counts(self):
        """(packets, bytes) of the video stream: the probe's counts, or the
        RTP session's for the video SSRC when there is no probe."""
        if sei_wanted() or self.video_ssrc is None:
            return self.rtp_packets, self.rtp_bytes
        rtpbin = self.webrtc.get_by_name("rtpbin")
        session = rtpbin.emit("get-internal-session", 0) if rtpbin is not None else None
        if session is None:
            return self.rtp_packets, self.rtp_bytes
        source = session.emit("get-source-by-ssrc", self.video_ssrc)
        if source is None:
            return self.rtp_packets, self.rtp_bytes
        stats = source.get_property("stats")
        ok_p, packets = stats.get_uint64("packets-received")
        ok_o, octets = stats.get_uint64("octets-received")
        return (packets if ok_p else 0), (octets if ok_o else 0)

    def stats(self) -> Dict[str, Any]:
        rtp_packets, rtp_bytes = self._video_counts()
        return {
            "peer": self.name,
            "ice_state": self.ice_state,
            "connection_state": self.connection_state,
            "connected_at": self.connected_at,
            "video": {
                "codec": self.codec,
                "payload_type": self.payload_type,
                "rtp_packets": rtp_packets,
                "rtp_bytes": rtp_bytes,
                "bitrate_bps": None,
                "access_units": self.access_units,
                "idr_access_units": self.idr_access_units,
                "first_access_unit_idr": self.first_access_unit_idr,
                "frames_decoded": self.frames_decoded,
                "key_frames": self.key_frames,
                "first_frame_keyframe": self.first_frame_keyframe,
                "decode_errors": self.decode_errors,
                "width": self.width,
                "height": self.height,
                "pixel_format": self.pixel_format,
                "sps_profiles": sorted(self.sps_profiles),
                "fps": None,
                "first_frame_at": self.first_frame_at,
                "last_frame_at": self.last_frame_at,
                "sei_count": self.sei_count,
                "sei": list(self.sei),
            },
            "audio": self.audio.to_dict(),
            "datachannel": {
                "state": self.dc_state,
                "pings_sent": self.pings_sent,
                "pongs_received": self.pongs_received,
                "messages_received": self.dc_messages,
                "last_message": self.dc_last,
            },
            "peer_errors": list(self.errors),
            "has_picture": self.picture_png is not None,
        }
