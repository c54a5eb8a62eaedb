"""The platform's media server for one call: an aiortc peer that answers the
bridge's offer, decodes its video, pings it on the data channel and keeps the
numbers the GUI and the tests read.
"""

import asyncio
import collections
import io
import ipaddress
import json
import logging
import re
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple

import aioice.ice
import av
import numpy
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc import rtcpeerconnection, rtcrtpreceiver
from aiortc.codecs import get_decoder
from aiortc.jitterbuffer import JitterBuffer
from aiortc.mediastreams import VIDEO_TIME_BASE, MediaStreamError

log = logging.getLogger("zelvo-sim.media")

# aiortc reads an H.264 rtpmap without fmtp as packetization mode 0, which it does
# not support; the bridge announces none, so our copy of the offer gets this line.
H264_FMTP = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
# aiortc's video jitter buffer holds 128 packets; a 720p key frame can be larger.
VIDEO_JITTER_CAPACITY = 2048
STATS_WINDOW_S = 3.0
MAX_SEI_KEPT = 64
MAX_AU_ARRIVALS_KEPT = 512
# The A/V sync pattern: a beep starts where the sound rises above BEEP_ON
# after at least QUIET_BEFORE_BEEP_S below it; a flash is a picture
# whose mean luma rises above FLASH_LUMA. A beep and a flash within
# SYNC_PAIR_S of each other are one event of the pattern.
BEEP_ON = 0.1
QUIET_BEFORE_BEEP_S = 0.2
FLASH_LUMA = 128
SYNC_PAIR_S = 0.5
MAX_SYNC_EVENTS_KEPT = 64
LEVEL_WINDOW_S = 1.0


def add_h264_fmtp(sdp: str) -> str:
    """Adds the fmtp line after every H264 rtpmap whose payload type has none."""
    lines = sdp.split("\r\n")
    has_fmtp = {m.group(1) for m in (re.match(r"a=fmtp:(\d+) ", l) for l in lines) if m}
    out = []
    for line in lines:
        out.append(line)
        m = re.match(r"a=rtpmap:(\d+) H264/90000", line, re.IGNORECASE)
        if m and m.group(1) not in has_fmtp:
            out.append(f"a=fmtp:{m.group(1)} {H264_FMTP}")
    return "\r\n".join(out)


# ---- ICE host addresses -------------------------------------------------------

def restrict_ice_addresses(subnet: Optional[str]) -> List[str]:
    """Makes aiortc offer only host candidates inside `subnet` (None: no limit).

    Returns the addresses that remain, so the caller can warn when there are none.
    """
    original = aioice.ice.get_host_addresses
    if subnet is None:
        return original(use_ipv4=True, use_ipv6=True)
    network = ipaddress.ip_network(subnet, strict=False)

    def inside(use_ipv4: bool, use_ipv6: bool) -> List[str]:
        return [a for a in original(use_ipv4=use_ipv4, use_ipv6=use_ipv6)
                if ipaddress.ip_address(a) in network]

    aioice.ice.get_host_addresses = inside
    return inside(True, True)


# ---- H.264 access-unit inspection ------------------------------------------------

def split_annexb(data: bytes) -> List[bytes]:
    """NAL units of an Annex B byte stream (aiortc's depacketizer writes start codes)."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i + 3)
        i = data.find(b"\x00\x00\x01", i + 3)
    nals = []
    for k, s in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        if k + 1 < len(starts) and end > s and data[end - 1] == 0:
            end -= 1  # the leading zero of a four-byte start code
        if end > s:
            nals.append(data[s:end])
    return nals


def unescape_rbsp(nal: bytes) -> bytes:
    return nal.replace(b"\x00\x00\x03", b"\x00\x00")


def sei_user_data(nal: bytes) -> List[Tuple[str, bytes]]:
    """(uuid hex, payload) of each user_data_unregistered message of a SEI unit."""
    rbsp = unescape_rbsp(nal[1:])
    out = []
    i = 0
    while i < len(rbsp) and rbsp[i] != 0x80:
        ptype = 0
        while i < len(rbsp) and rbsp[i] == 0xFF:
            ptype += 255
            i += 1
        if i >= len(rbsp):
            break
        ptype += rbsp[i]
        i += 1
        size = 0
        while i < len(rbsp) and rbsp[i] == 0xFF:
            size += 255
            i += 1
        if i >= len(rbsp):
            break
        size += rbsp[i]
        i += 1
        body = rbsp[i:i + size]
        i += size
        if ptype == 5 and len(body) >= 16:
            out.append((body[:16].hex(), body[16:]))
    return out


# ---- statistics -----------------------------------------------------------------

class Window:
    """Events with an amount over the last STATS_WINDOW_S seconds."""

    def __init__(self):
        self.items: Deque[Tuple[float, int]] = collections.deque()
        self.first: Optional[float] = None

    def add(self, now: float, amount: int = 1) -> None:
        if self.first is None:
            self.first = now
        self.items.append((now, amount))
        self._trim(now)

    def _trim(self, now: float) -> None:
        while self.items and self.items[0][0] < now - STATS_WINDOW_S:
            self.items.popleft()

    def rate(self, now: float) -> float:
        self._trim(now)
        if self.first is None:
            return 0.0
        span = min(STATS_WINDOW_S, now - self.first)
        if span <= 0.05:
            return 0.0
        return sum(a for _, a in self.items) / span


class VideoStats:
    def __init__(self):
        self.codec = ""
        self.payload_type: Optional[int] = None
        self.rtp_packets = 0
        self.rtp_bytes = 0
        self.rtp_window = Window()
        # sequence gaps of the media stream (RFC 3550's cumulative loss): what a
        # starved peer never read from its socket still shows up here
        self.first_seq: Optional[int] = None
        self.highest_seq: Optional[int] = None  # extended over wraps
        self.media_packets = 0
        self.max_payload = 0
        # wall-clock arrival of each access unit's last (marker) packet, by RTP
        # timestamp, so SEI records can say when their unit was complete; the
        # decoder sees a unit only once the next unit's first packet is in
        self.au_arrivals: Dict[int, float] = {}
        self.timestamp_mapper = None  # aiortc's, to undo its mapping of frame timestamps
        # access units handed to the decoder (decoder thread)
        self.access_units = 0
        self.idr_access_units = 0
        self.first_access_unit_idr: Optional[bool] = None
        self.decode_errors = 0
        self.sei_count = 0
        self.sei: Deque[Dict[str, Any]] = collections.deque(maxlen=MAX_SEI_KEPT)
        # decoded pictures (event loop)
        self.frames_decoded = 0
        self.key_frames = 0
        self.first_frame_keyframe: Optional[bool] = None
        self.width = 0
        self.height = 0
        self.frame_window = Window()
        self.first_frame_at: Optional[float] = None
        self.last_frame_at: Optional[float] = None
        # what the decoded stream is: pixel format, SPS profile_idc values, B pictures
        self.pixel_format = ""
        self.sps_profiles: List[int] = []
        self.b_frames = 0
        # wall-clock arrival of each IDR access unit at the decoder, and of our own
        # picture-loss requests (--pli-after)
        self.idr_arrivals: Deque[float] = collections.deque(maxlen=MAX_SEI_KEPT)
        self.plis_sent: List[float] = []
        self.ssrc: Optional[int] = None
        # retransmissions (RTX) received; NACKs sent by --nack-flood
        self.rtx_packets = 0
        self.rtx_bytes = 0
        self.nack_flood_packets = 0
        self.nack_flood_entries = 0
        # the sync pattern's flashes, by the arrival of their unit
        self.flashes: Deque[float] = collections.deque(maxlen=MAX_SYNC_EVENTS_KEPT)
        self.bright = False

    def picture(self, luma: float, arrived: Optional[float]) -> None:
        bright = luma > FLASH_LUMA
        if bright and not self.bright and arrived is not None:
            self.flashes.append(arrived)
        self.bright = bright

    def media_rtp(self, seq: int, payload_size: int) -> None:
        self.media_packets += 1
        self.max_payload = max(self.max_payload, payload_size)
        if self.highest_seq is None:
            self.first_seq = self.highest_seq = seq
            return
        delta = (seq - self.highest_seq) & 0xFFFF
        if 0 < delta < 0x8000:
            self.highest_seq += delta

    def packets_lost(self) -> int:
        if self.highest_seq is None:
            return 0
        return max(0, self.highest_seq - self.first_seq + 1 - self.media_packets)

    def to_dict(self) -> Dict[str, Any]:
        now = time.monotonic()
        return {
            "codec": self.codec,
            "payload_type": self.payload_type,
            "rtp_packets": self.rtp_packets,
            "rtp_bytes": self.rtp_bytes,
            "packets_lost": self.packets_lost(),
            "max_payload_bytes": self.max_payload,
            "bitrate_bps": round(self.rtp_window.rate(now) * 8),
            "access_units": self.access_units,
            "idr_access_units": self.idr_access_units,
            "first_access_unit_idr": self.first_access_unit_idr,
            "frames_decoded": self.frames_decoded,
            "key_frames": self.key_frames,
            "first_frame_keyframe": self.first_frame_keyframe,
            "decode_errors": self.decode_errors,
            "width": self.width,
            "height": self.height,
            "fps": round(self.frame_window.rate(now), 2),
            "first_frame_at": self.first_frame_at,
            "last_frame_at": self.last_frame_at,
            "sei_count": self.sei_count,
            "sei": list(self.sei),
            "flashes": list(self.flashes),
            "pixel_format": self.pixel_format,
            "sps_profiles": sorted(set(self.sps_profiles)),
            "b_frames": self.b_frames,
            "idr_arrivals": list(self.idr_arrivals),
            "plis_sent": self.plis_sent,
            "rtx_packets": self.rtx_packets,
            "rtx_bytes": self.rtx_bytes,
            "media_bytes": self.rtp_bytes - self.rtx_bytes,
            "nack_flood_packets": self.nack_flood_packets,
            "nack_flood_entries": self.nack_flood_entries,
        }


class AudioStats:
    """Opus as the peer decodes it: packets, frames, rate, channels, the level
    of the last second, and the beeps of the sync pattern."""

    def __init__(self):
        self.rtp_packets = 0
        self.rtp_bytes = 0
        self.stereo_packets = 0  # Opus TOC with the stereo flag
        self.arrivals: Dict[int, float] = {}  # wall clock by RTP timestamp
        self.timestamp_mapper = None
        self.frames_decoded = 0
        self.samples_decoded = 0
        self.sample_rate = 0
        self.decoded_channels = 0
        self.level: Deque[Tuple[float, int]] = collections.deque()  # (sum of squares, samples) per frame
        self.level_samples = 0
        self.quiet_samples = 1 << 30
        self.beeps: Deque[float] = collections.deque(maxlen=MAX_SYNC_EVENTS_KEPT)

    def rtp(self, timestamp: int, payload: bytes, size: Optional[int] = None) -> None:
        """One RTP packet as it arrives: its payload, or the start of it and its size."""
        self.rtp_packets += 1
        self.rtp_bytes += len(payload) if size is None else size
        if payload and payload[0] & 0x04:
            self.stereo_packets += 1
        self.arrivals[timestamp] = time.time()
        while len(self.arrivals) > MAX_AU_ARRIVALS_KEPT:
            del self.arrivals[next(iter(self.arrivals))]

    def arrival(self, mapped_timestamp: int) -> Optional[float]:
        origin = getattr(self.timestamp_mapper, "_origin", None)
        if origin is None:
            return None
        return self.arrivals.get((mapped_timestamp + origin) & 0xFFFFFFFF)

    def add(self, samples: "numpy.ndarray", rate: int, channels: int, arrived: Optional[float]) -> None:
        """One decoded frame: `samples` float, interleaved, -1..1."""
        self.frames_decoded += 1
        self.sample_rate, self.decoded_channels = rate, channels
        frames = samples.reshape(-1, channels) if channels else samples.reshape(-1, 1)
        self.samples_decoded += len(frames)
        self.level.append((float(numpy.square(frames, dtype=numpy.float64).sum()), frames.size))
        self.level_samples += frames.size
        while self.level and self.level_samples - self.level[0][1] >= LEVEL_WINDOW_S * rate * max(channels, 1):
            self.level_samples -= self.level.popleft()[1]
        loud = numpy.flatnonzero(numpy.abs(frames).max(axis=1) > BEEP_ON)
        if loud.size == 0:
            self.quiet_samples += len(frames)
            return
        # samples since the loud one before: across frames for the first
        since = numpy.diff(loud, prepend=-self.quiet_samples - 1) - 1
        if arrived is not None:
            for i in loud[since >= QUIET_BEFORE_BEEP_S * rate]:
                self.beeps.append(arrived + i / rate)
        self.quiet_samples = len(frames) - 1 - int(loud[-1])

    def rms(self) -> float:
        n = sum(k for _, k in self.level)
        return (sum(v for v, _ in self.level) / n) ** 0.5 if n else 0.0

    def to_dict(self) -> Dict[str, Any]:
        rms = self.rms()
        return {
            "rtp_packets": self.rtp_packets,
            "rtp_bytes": self.rtp_bytes,
            "channels": (2 if self.stereo_packets * 2 > self.rtp_packets else 1) if self.rtp_packets else 0,
            "frames_decoded": self.frames_decoded,
            "samples_decoded": self.samples_decoded,
            "sample_rate": self.sample_rate,
            "decoded_channels": self.decoded_channels,
            "rms": round(rms, 5),
            "level_dbfs": round(20 * numpy.log10(rms), 1) if rms > 0 else None,
            "beeps": list(self.beeps),
        }


def av_offsets_ms(flashes, beeps) -> List[float]:
    """For each flash, the nearest beep's time minus the flash's (ms), when
    they are close enough to be one event of the sync pattern."""
    out = []
    for f in flashes:
        near = min(beeps, key=lambda b: abs(b - f), default=None)
        if near is not None and abs(near - f) <= SYNC_PAIR_S:
            out.append(round((near - f) * 1000, 1))
    return out


def mean_luma(frame) -> float:
    """The mean of every eighth row and column of a picture's luma plane."""
    plane = frame.planes[0]
    rows = numpy.frombuffer(plane, numpy.uint8).reshape(-1, plane.line_size)[:, :plane.width]
    return float(rows[::8, ::8].mean())


# ---- the decoder thread -----------------------------------------------------------
#
# aiortc decodes each receiver's frames on a thread running
# aiortc.rtcrtpreceiver.decoder_worker. Ours does the same for H.264 but also
# counts access units, key frames, decode errors and SEI user data into the
# VideoStats registered for the track's frame queue.

_stats_by_queue: Dict[int, VideoStats] = {}
_sei_sink: Optional[Callable[[Dict[str, Any]], None]] = None
_original_worker = rtcrtpreceiver.decoder_worker
_pli_after: float = 0.0


def set_pli_after(seconds: float) -> None:
    """--pli-after: the aiortc peer sends one picture-loss request this long
    after its first decoded frame, 0.3 s after an IDR arrived, so a key frame
    that answers it is told apart from the encoder's own."""
    global _pli_after
    _pli_after = seconds


_nack_flood: int = 0
# --nack-flood: the sequence numbers of each NACK packet, as FCI entries with
# every bit of their bitmask set (17 numbers each).
NACK_FLOOD_ENTRIES = 10
NACK_FLOOD_TICK_S = 0.01


def set_nack_flood(packets_per_s: int) -> None:
    """--nack-flood: the aiortc peer, once it has decoded a frame, sends this
    many RTCP NACK packets a second for as long as the call lasts, each with
    NACK_FLOOD_ENTRIES entries: in turn for the last packets it received
    (every one of them) and for numbers the bridge never sent (ahead of the
    newest, and half the number circle away)."""
    global _nack_flood
    _nack_flood = packets_per_s


def set_sei_sink(sink: Optional[Callable[[Dict[str, Any]], None]]) -> None:
    global _sei_sink
    _sei_sink = sink


def sei_wanted() -> bool:
    """Whether SEI records go anywhere (--sei-log)."""
    return _sei_sink is not None


def emit_sei(record: Dict[str, Any]) -> None:
    """One SEI record to the --sei-log, whichever peer saw it."""
    if _sei_sink is not None:
        _sei_sink(record)


def _decoder_worker(loop, input_q, output_q):
    stats = None
    h264 = None
    other = None
    other_name = None
    while True:
        task = input_q.get()
        if task is None:
            asyncio.run_coroutine_threadsafe(output_q.put(None), loop)
            break
        codec, encoded_frame = task
        if stats is None:
            stats = _stats_by_queue.get(id(output_q))
        if codec.name.lower() != "h264":
            if codec.name != other_name:
                other, other_name = get_decoder(codec), codec.name
            frames = other.decode(encoded_frame)
        else:
            if h264 is None:
                h264 = av.CodecContext.create("h264", "r")
            received_at = time.time()
            if stats is not None:
                _inspect_access_unit(stats, encoded_frame, received_at)
            try:
                packet = av.Packet(encoded_frame.data)
                packet.pts = encoded_frame.timestamp
                packet.time_base = VIDEO_TIME_BASE
                frames = h264.decode(packet)
            except av.AVError:
                frames = []
                if stats is not None:
                    stats.decode_errors += 1
        for frame in frames:
            asyncio.run_coroutine_threadsafe(output_q.put(frame), loop)


def _inspect_access_unit(stats: VideoStats, encoded_frame, received_at: float) -> None:
    nals = split_annexb(encoded_frame.data)
    idr = any(n[0] & 0x1F == 5 for n in nals)
    stats.access_units += 1
    if idr:
        stats.idr_access_units += 1
        stats.idr_arrivals.append(received_at)
    for nal in nals:
        if nal[0] & 0x1F == 7 and len(nal) > 1 and nal[1] not in stats.sps_profiles:
            stats.sps_profiles.append(nal[1])
    if stats.first_access_unit_idr is None:
        stats.first_access_unit_idr = idr
    for nal in nals:
        if nal[0] & 0x1F != 6:
            continue
        for uuid, payload in sei_user_data(nal):
            stats.sei_count += 1
            record = {"uuid": uuid, "payload_hex": payload.hex(),
                      "received_at": received_at, "rtp_timestamp": encoded_frame.timestamp,
                      "au_received_at": _au_arrival(stats, encoded_frame.timestamp)}
            stats.sei.append(record)
            emit_sei(record)


def _au_arrival(stats: VideoStats, mapped_timestamp: int) -> Optional[float]:
    origin = getattr(stats.timestamp_mapper, "_origin", None)
    if origin is None:
        return None
    return stats.au_arrivals.get((mapped_timestamp + origin) & 0xFFFFFFFF)


rtcrtpreceiver.decoder_worker = _decoder_worker


# ---- one call's peer ----------------------------------------------------------------

class MediaPeer:
    """The platform side of one call's WebRTC connection."""

    def __init__(self, ice_servers: List[RTCIceServer], ping_interval: float,
                 on_connected: Callable[[], None]):
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=ice_servers))
        self.ping_interval = ping_interval
        self.on_connected = on_connected
        self.video = VideoStats()
        self.audio = AudioStats()
        self.channel = None
        self.dc_state = "new"
        self.pings_sent = 0
        self.pongs_received = 0
        self.dc_messages_received = 0
        self.dc_last_message: Optional[str] = None
        self.ice_state = "new"
        self.connection_state = "new"
        self.connected_at: Optional[float] = None
        self.last_frame = None
        self.last_frame_serial = 0
        self.picture_png: Optional[bytes] = None
        self.picture_serial = 0
        self.tasks: List[asyncio.Task] = []
        self.closed = False
        self.pending_reoffer = False
        self.pc.on("iceconnectionstatechange", self._on_ice_state)
        self.pc.on("connectionstatechange", self._on_connection_state)
        self.pc.on("track", self._on_track)

    @staticmethod
    def ice_servers(stun: List[str], turn: List[Dict[str, Any]]) -> List[RTCIceServer]:
        servers = []
        if stun:
            servers.append(RTCIceServer(urls=list(stun)))
        for t in turn:
            if t.get("urls"):
                servers.append(RTCIceServer(urls=list(t["urls"]), username=t.get("username") or None,
                                            credential=t.get("password") or None))
        return servers

    async def answer(self, offer_sdp: str) -> str:
        """Applies the bridge's offer (our fixed-up copy) and returns the answer text."""
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=add_h264_fmtp(offer_sdp), type="offer"))
        for t in self.pc.getTransceivers():
            if t.kind == "video" and hasattr(t.receiver, "_RTCRtpReceiver__jitter_buffer"):
                t.receiver._RTCRtpReceiver__jitter_buffer = JitterBuffer(
                    capacity=VIDEO_JITTER_CAPACITY, is_video=True)
        self.channel = self.pc.createDataChannel("data", negotiated=True, id=0)
        self.channel.on("open", self._on_dc_open)
        self.channel.on("message", self._on_dc_message)
        self.channel.on("close", lambda: setattr(self, "dc_state", "closed"))
        answer = await self.pc.createAnswer()
        await self.pc.setLocalDescription(answer)
        self._spawn(self._ping_loop())
        self._spawn(self._snapshot_loop())
        return self.pc.localDescription.sdp

    async def reoffer(self, own_numbers: bool = False, **unknown: Any) -> str:
        """A new offer on the established connection, with the negotiated codecs,
        payload types and header extensions, or with `own_numbers` aiortc's
        defaults (H.264 on 99 and 101, Opus on 96)."""
        if unknown:
            raise ValueError(f"unknown re-offer options {sorted(unknown)}")
        if own_numbers:
            await self.pc.setLocalDescription(await self.pc.createOffer())
            self.pending_reoffer = True
            return self.pc.localDescription.sdp
        codecs = {t.kind: list(t._codecs) for t in self.pc.getTransceivers() if t._codecs}
        extensions = {t.kind: list(t._headerExtensions) for t in self.pc.getTransceivers()}
        saved = rtcpeerconnection.CODECS, rtcpeerconnection.HEADER_EXTENSIONS
        # createOffer does not await, so no other call sees the swapped tables
        rtcpeerconnection.CODECS = {**saved[0], **codecs}
        rtcpeerconnection.HEADER_EXTENSIONS = {**saved[1], **extensions}
        try:
            offer = await self.pc.createOffer()
        finally:
            rtcpeerconnection.CODECS, rtcpeerconnection.HEADER_EXTENSIONS = saved
        await self.pc.setLocalDescription(offer)
        self.pending_reoffer = True
        return self.pc.localDescription.sdp

    async def apply_answer(self, sdp: str) -> None:
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        self.pending_reoffer = False

    async def close(self) -> None:
        if self.closed:
            return
        self.closed = True
        for task in self.tasks:
            task.cancel()
        await self.pc.close()

    # ---- events

    def _spawn(self, coro) -> None:
        self.tasks.append(asyncio.ensure_future(coro))

    def _on_ice_state(self) -> None:
        self.ice_state = self.pc.iceConnectionState

    def _on_connection_state(self) -> None:
        self.connection_state = self.pc.connectionState
        if self.connection_state == "connected" and self.connected_at is None:
            self.connected_at = time.time()
            self.on_connected()

    def _on_track(self, track) -> None:
        receiver = next((t.receiver for t in self.pc.getTransceivers() if t.receiver.track is track), None)
        if track.kind == "video":
            if receiver is not None:
                codecs = [t for t in self.pc.getTransceivers() if t.receiver is receiver][0]._codecs
                if codecs:
                    self.video.codec = codecs[0].name
                    self.video.payload_type = codecs[0].payloadType
                self.video.timestamp_mapper = getattr(receiver, "_RTCRtpReceiver__timestamp_mapper", None)
                self._count_rtp(receiver, self._video_rtp)
                self.video_receiver = receiver
                if _pli_after > 0:
                    self._spawn(self._request_key_frame(receiver, _pli_after))
                if _nack_flood > 0:
                    self._spawn(self._flood_nacks(receiver, _nack_flood))
            _stats_by_queue[id(track._queue)] = self.video
            self._spawn(self._read_video(track))
        else:
            if receiver is not None:
                self.audio.timestamp_mapper = getattr(receiver, "_RTCRtpReceiver__timestamp_mapper", None)
                self._count_rtp(receiver, lambda p: self.audio.rtp(p.timestamp, p.payload))
            self._spawn(self._read_audio(track))

    def _count_rtp(self, receiver, counter) -> None:
        handle = receiver._handle_rtp_packet

        async def counting(packet, arrival_time_ms):
            counter(packet)
            await handle(packet, arrival_time_ms=arrival_time_ms)

        receiver._handle_rtp_packet = counting

    def _video_rtp(self, packet) -> None:
        self.video.rtp_packets += 1
        self.video.ssrc = packet.ssrc
        self.video.rtp_bytes += len(packet.payload)
        self.video.rtp_window.add(time.monotonic(), len(packet.payload))
        if packet.payload_type == self.video.payload_type:  # not retransmissions
            self.video.media_rtp(packet.sequence_number, len(packet.payload))
        else:
            self.video.rtx_packets += 1
            self.video.rtx_bytes += len(packet.payload)
        if packet.marker:
            arrivals = self.video.au_arrivals
            arrivals[packet.timestamp] = time.time()
            while len(arrivals) > MAX_AU_ARRIVALS_KEPT:
                del arrivals[next(iter(arrivals))]

    async def _read_video(self, track) -> None:
        try:
            while True:
                frame = await track.recv()
                now = time.time()
                v = self.video
                key = bool(getattr(frame, "key_frame", False))
                if v.first_frame_keyframe is None:
                    v.first_frame_keyframe = key
                    v.first_frame_at = now
                v.frames_decoded += 1
                v.key_frames += int(key)
                v.width, v.height = frame.width, frame.height
                v.pixel_format = frame.format.name
                if str(getattr(frame, "pict_type", "")) == "B":
                    v.b_frames += 1
                v.last_frame_at = now
                v.picture(mean_luma(frame), _au_arrival(v, frame.pts) if frame.pts is not None else None)
                v.frame_window.add(time.monotonic())
                self.last_frame = frame
                self.last_frame_serial += 1
        except MediaStreamError:
            pass
        finally:
            _stats_by_queue.pop(id(track._queue), None)

    async def request_key_frame(self) -> Optional[float]:
        """One PLI now (POST /control/request-key-frame); its wall-clock time,
        also kept in plis_sent, or None before any video came."""
        receiver = getattr(self, "video_receiver", None)
        if receiver is None or self.video.ssrc is None:
            return None
        await receiver._send_rtcp_pli(self.video.ssrc)
        sent_at = time.time()
        self.video.plis_sent.append(sent_at)
        return sent_at

    async def _request_key_frame(self, receiver, after: float) -> None:
        v = self.video
        while v.first_frame_at is None:
            await asyncio.sleep(0.05)
        await asyncio.sleep(after)
        seen = len(v.idr_arrivals)
        while len(v.idr_arrivals) == seen:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)
        if v.ssrc is not None:
            await receiver._send_rtcp_pli(v.ssrc)
            v.plis_sent.append(time.time())

    async def _flood_nacks(self, receiver, per_s: int) -> None:
        v = self.video
        while v.first_frame_at is None or v.ssrc is None or v.highest_seq is None:
            await asyncio.sleep(0.05)
        span = NACK_FLOOD_ENTRIES * 17
        per_tick = max(1, round(per_s * NACK_FLOOD_TICK_S))
        turn = 0
        next_at = time.monotonic()
        while not self.closed:
            for _ in range(per_tick):
                newest = v.highest_seq & 0xFFFF
                starts = (newest - span + 1, newest + 1, newest + 0x8000)  # received, ahead, far away
                # aiortc packs only ascending numbers: a run does not cross the wrap
                first = min(starts[turn % 3] & 0xFFFF, 0x10000 - span)
                await receiver._send_rtcp_nack(v.ssrc, list(range(first, first + span)))
                v.nack_flood_packets += 1
                v.nack_flood_entries += NACK_FLOOD_ENTRIES
                turn += 1
            next_at += NACK_FLOOD_TICK_S
            await asyncio.sleep(max(0.0, next_at - time.monotonic()))

    async def _read_audio(self, track) -> None:
        try:
            while True:
                frame = await track.recv()
                samples = frame.to_ndarray().astype(numpy.float32).reshape(-1) / 32768.0
                channels = len(frame.layout.channels)
                arrived = self.audio.arrival(frame.pts) if frame.pts is not None else None
                self.audio.add(samples, frame.sample_rate, channels, arrived)
        except MediaStreamError:
            pass

    async def _snapshot_loop(self) -> None:
        loop = asyncio.get_running_loop()
        while True:
            await asyncio.sleep(1.0)
            if self.last_frame is None or self.last_frame_serial == self.picture_serial:
                continue
            frame, serial = self.last_frame, self.last_frame_serial
            self.picture_png = await loop.run_in_executor(None, _to_png, frame)
            self.picture_serial = serial

    def _on_dc_open(self) -> None:
        self.dc_state = "open"

    def _on_dc_message(self, message) -> None:
        self.dc_messages_received += 1
        text = message.decode("utf-8", "replace") if isinstance(message, bytes) else message
        self.dc_last_message = text[:200]
        try:
            kind = json.loads(text).get("type")
        except (ValueError, AttributeError):
            return
        if kind == "pong":
            self.pongs_received += 1

    async def _ping_loop(self) -> None:
        while self.ping_interval > 0:
            await asyncio.sleep(self.ping_interval)
            if self.channel is not None and self.channel.readyState == "open":
                self.dc_state = "open"
                self.channel.send(json.dumps({"type": "ping"}))
                self.pings_sent += 1

    def stats(self) -> Dict[str, Any]:
        return {
            "ice_state": self.ice_state,
            "connection_state": self.connection_state,
            "connected_at": self.connected_at,
            "video": self.video.to_dict(),
            "audio": self.audio.to_dict(),
            "av_offsets_ms": av_offsets_ms(self.video.flashes, self.audio.beeps),
            "datachannel": {
                "state": self.channel.readyState if self.channel is not None else self.dc_state,
                "pings_sent": self.pings_sent,
                "pongs_received": self.pongs_received,
                "messages_received": self.dc_messages_received,
                "last_message": self.dc_last_message,
            },
            "has_picture": self.picture_png is not None,
        }


def _to_png(frame) -> bytes:
    out = io.BytesIO()
    frame.to_image().save(out, format="PNG", compress_level=1)
    return out.getvalue()
