"""The platform side for the conference client's integration tests.

A tiny Tarn server (aiohttp WebSocket on 127.0.0.1, port 0), an aiortc
answerer as the media server, and a handle on the C++ probe program
(tests/unit/sorrel/sorrel_call_probe.cpp) that runs sorrel::NewClient.
Everything WebRTC runs inside scripts/netns-run (veth 10.77.0.1/10.77.0.2).
"""

import asyncio
import json
import os
import re
import socket
from pathlib import Path

from aiohttp import WSMsgType, web
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.rtcdtlstransport import RTCDtlsTransport, RtpRouter
from aiortc.rtcrtpreceiver import RTCRtpReceiver
from aiortc.rtcrtpsender import RTCRtpSender
from aiortc.rtp import RtcpPsfbPacket, RtcpRrPacket, RtcpSrPacket, unpack_remb_fci

import turn_auth

# Hang guard for each awaited event; passing runs take far less.
TIMEOUT = 20.0

# aiortc reads packetization mode 0 from an H.264 offer without fmtp; the
# platform does not need it, so only aiortc's own copy of the offer gets it.
H264_FMTP = "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"


def build_dir() -> Path:
    return Path(os.environ.get("FEEDGATE_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))


def probe_path() -> Path:
    return build_dir() / "tests" / "unit" / "sorrel" / "sorrel_call_probe"


def sdp_lines(sdp: str) -> list:
    return [l for l in sdp.split("\r\n") if l]


def sections(sdp: str) -> list:
    """The session part, then one list of lines per media section."""
    out = [[]]
    for line in sdp_lines(sdp):
        if line.startswith("m="):
            out.append([])
        out[-1].append(line)
    return out


class TarnServer:
    """One WebSocket endpoint "/tarn"; records the Authorization header and
    queues every received JSON message."""

    def __init__(self):
        self.messages = asyncio.Queue()
        self.authorization = None
        self.ws = None
        self.connected = asyncio.Event()
        self._runner = None
        self.port = None

    async def start(self):
        app = web.Application()
        app.router.add_get("/tarn", self._handle)
        self._runner = web.AppRunner(app)
        await self._runner.setup()
        site = web.TCPSite(self._runner, "127.0.0.1", 0)
        await site.start()
        self.port = site._server.sockets[0].getsockname()[1]
        return self

    @property
    def url(self):
        return f"ws://127.0.0.1:{self.port}/tarn"

    async def _handle(self, request):
        self.authorization = request.headers.get("Authorization")
        ws = web.WebSocketResponse()
        await ws.prepare(request)
        self.ws = ws
        self.connected.set()
        async for msg in ws:
            if msg.type == WSMsgType.TEXT:
                await self.messages.put(json.loads(msg.data))
        return ws

    async def recv(self, timeout=TIMEOUT):
        return await asyncio.wait_for(self.messages.get(), timeout)

    async def send(self, type_, data, call_id=None):
        await self.ws.send_str(json.dumps({"type": type_, "msg_id": "", "from": "platform", "to": "probe-client",
                                           "data": data}))

    async def stop(self):
        if self._runner:
            await self._runner.cleanup()


class Probe:
    """The C++ client process: PROBE events from stderr, SORREL lines from stdout."""

    def __init__(self, *args):
        self.args = [str(probe_path()), *map(str, args)]
        self.seen = []          # every event, in order
        self._taken = set()     # indexes of events an expect() returned
        self._changed = asyncio.Event()
        self.stdout = ""
        self.proc = None

    async def start(self):
        self.proc = await asyncio.create_subprocess_exec(
            *self.args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE,
            stderr=asyncio.subprocess.PIPE)
        self._readers = [asyncio.ensure_future(self._read_events()), asyncio.ensure_future(self._read_stdout())]
        return self

    async def _read_events(self):
        while line := await self.proc.stderr.readline():
            text = line.decode(errors="replace").rstrip("\n")
            if text.startswith("PROBE "):
                self.seen.append(text[6:])
                self._changed.set()

    async def _read_stdout(self):
        while chunk := await self.proc.stdout.read(65536):
            self.stdout += chunk.decode(errors="replace")

    async def expect(self, prefix, timeout=TIMEOUT):
        """The first event starting with `prefix` that no earlier expect()
        returned, waiting for it if need be."""
        async def wait():
            while True:
                for i, event in enumerate(self.seen):
                    if i not in self._taken and event.startswith(prefix):
                        self._taken.add(i)
                        return event
                await self._changed.wait()
                self._changed.clear()
        try:
            return await asyncio.wait_for(wait(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"no '{prefix}' within {timeout} s; events so far: {self.seen}") from None

    async def command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        await self.proc.stdin.drain()

    async def finish(self, timeout=TIMEOUT):
        """Closes stdin (the probe destroys its client and exits); the exit status."""
        if self.proc.stdin and not self.proc.stdin.is_closing():
            self.proc.stdin.close()
        try:
            rc = await asyncio.wait_for(self.proc.wait(), timeout)
        except asyncio.TimeoutError:
            self.proc.kill()
            await self.proc.wait()
            raise AssertionError(f"probe did not exit within {timeout} s; events: {self.seen}") from None
        await asyncio.gather(*self._readers)
        return rc

    async def kill(self):
        if self.proc and self.proc.returncode is None:
            self.proc.kill()
            await self.proc.wait()


class Observer:
    """What aiortc received and which RTCP its senders got, hooked into
    aiortc's receiver and sender classes (install with pytest's monkeypatch)."""

    def __init__(self, monkeypatch):
        self.rtp = []          # (ssrc, payload type, first payload bytes)
        self.wire = []         # (ssrc, payload type) of every RTP packet the transport took, routed or not
        self.sender_reports = 0
        self.plis = []         # (sender kind, media ssrc)
        self.feedback = []     # ("remb", ssrc, bps) / ("lost", ssrc, 256ths) aiortc's receivers sent, per SSRC named
        self.drop_rtp = None   # packet -> True: the packet never reaches aiortc's receivers
        self.dtls_gate = asyncio.Event()
        self.dtls_gate.set()
        observer = self

        rtp_orig = RTCRtpReceiver._handle_rtp_packet
        rtcp_orig = RTCRtpReceiver._handle_rtcp_packet
        sender_rtcp_orig = RTCRtpSender._handle_rtcp_packet
        dtls_start_orig = RTCDtlsTransport.start
        route_orig = RtpRouter.route_rtp
        send_rtcp_orig = RTCRtpReceiver._send_rtcp

        def on_route(self, packet):
            observer.wire.append((packet.ssrc, packet.payload_type))
            if observer.drop_rtp is not None and observer.drop_rtp(packet):
                return None
            return route_orig(self, packet)

        async def on_send_rtcp(self, packet):
            if isinstance(packet, RtcpRrPacket):
                observer.feedback += [("lost", r.ssrc, r.fraction_lost) for r in packet.reports]
            elif isinstance(packet, RtcpPsfbPacket) and packet.fmt == 15:
                bps, ssrcs = unpack_remb_fci(packet.fci)
                observer.feedback += [("remb", ssrc, bps) for ssrc in ssrcs]
            return await send_rtcp_orig(self, packet)

        async def on_rtp(self, packet, arrival_time_ms):
            observer.rtp.append((packet.ssrc, packet.payload_type, bytes(packet.payload[:4])))
            return await rtp_orig(self, packet, arrival_time_ms)

        async def on_rtcp(self, packet):
            if isinstance(packet, RtcpSrPacket):
                observer.sender_reports += 1
            return await rtcp_orig(self, packet)

        async def on_sender_rtcp(self, packet):
            if isinstance(packet, RtcpPsfbPacket) and packet.fmt == 1:  # PLI
                observer.plis.append((self.kind, packet.media_ssrc))
            return await sender_rtcp_orig(self, packet)

        async def gated_dtls_start(self, remote):
            await observer.dtls_gate.wait()
            return await dtls_start_orig(self, remote)

        monkeypatch.setattr(RTCRtpReceiver, "_handle_rtp_packet", on_rtp)
        monkeypatch.setattr(RTCRtpReceiver, "_handle_rtcp_packet", on_rtcp)
        monkeypatch.setattr(RTCRtpSender, "_handle_rtcp_packet", on_sender_rtcp)
        monkeypatch.setattr(RTCDtlsTransport, "start", gated_dtls_start)
        monkeypatch.setattr(RtpRouter, "route_rtp", on_route)
        monkeypatch.setattr(RTCRtpReceiver, "_send_rtcp", on_send_rtcp)


class MediaPeer:
    """aiortc as the platform's media server: answers the offer, receives
    video, talks on the negotiated data channel "data" (id 0)."""

    def __init__(self, send_video=False, send_audio=False, offer_edit=None):
        self.pc = RTCPeerConnection()
        self.offer_edit = offer_edit  # applied to aiortc's own copy of the offer
        self.send_video = send_video
        self.send_audio = send_audio
        self.channel = self.pc.createDataChannel("data", negotiated=True, id=0)
        self.channel_messages = []
        self.channel.on("message", self.channel_messages.append)
        self.frames = []   # (width, height) of every decoded video frame
        self.tracks = []
        self._consumers = []
        self.pc.on("track", self._on_track)

    def _on_track(self, track):
        self.tracks.append(track.kind)
        if track.kind == "video":
            self._consumers.append(asyncio.ensure_future(self._consume(track)))

    async def _consume(self, track):
        try:
            while True:
                frame = await track.recv()
                self.frames.append((frame.width, frame.height))
        except Exception:
            pass

    async def answer(self, offer: str) -> str:
        copy = offer
        if "H264/90000" in offer:
            copy = offer.replace("a=rtcp-fb:96 nack\r\n", H264_FMTP + "a=rtcp-fb:96 nack\r\n", 1)
        if self.offer_edit is not None:
            copy = self.offer_edit(copy)
        await self.pc.setRemoteDescription(RTCSessionDescription(copy, "offer"))
        from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack
        for transceiver in self.pc.getTransceivers():
            if transceiver.kind == "video" and self.send_video:
                transceiver.sender.replaceTrack(VideoStreamTrack())
                transceiver.direction = "sendrecv"
            if transceiver.kind == "audio" and self.send_audio:
                transceiver.sender.replaceTrack(AudioStreamTrack())
                transceiver.direction = "sendrecv"
        await self.pc.setLocalDescription(await self.pc.createAnswer())
        return self.pc.localDescription.sdp

    def sender_ssrc(self, kind):
        for transceiver in self.pc.getTransceivers():
            if transceiver.kind == kind:
                return transceiver.sender._ssrc
        return None

    async def wait_for(self, predicate, what, timeout=TIMEOUT):
        async def poll():
            while not predicate():
                await asyncio.sleep(0.05)
        try:
            await asyncio.wait_for(poll(), timeout)
        except asyncio.TimeoutError:
            raise AssertionError(f"{what} not within {timeout} s") from None

    async def close(self):
        for c in self._consumers:
            c.cancel()
        await self.pc.close()


class SilentStun:
    """A UDP socket on the veth address that swallows STUN requests and tells
    when the first one came (ICE gathering is then under way)."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("10.77.0.2", 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.first_request = asyncio.Event()
        asyncio.get_running_loop().add_reader(self.sock.fileno(), self._read)

    def _read(self):
        try:
            self.sock.recvfrom(2048)
            self.first_request.set()
        except BlockingIOError:
            pass

    def close(self):
        asyncio.get_running_loop().remove_reader(self.sock.fileno())
        self.sock.close()


def offer_ssrc(sdp: str, mid_prefix: str) -> int:
    for section in sections(sdp)[1:]:
        if section[0].startswith(f"m={mid_prefix}"):
            for line in section:
                m = re.match(r"a=ssrc:(\d+) ", line)
                if m:
                    return int(m.group(1))
    raise AssertionError(f"no ssrc for {mid_prefix}")


class FakeTurn:
    """A TURN responder on the veth address (turn_auth), on the running event
    loop; `authenticated` is set by the first Allocate with credentials."""

    def __init__(self, password):
        self.password = password
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("10.77.0.2", 0))
        self.sock.setblocking(False)
        self.port = self.sock.getsockname()[1]
        self.usernames = []       # USERNAME of every authenticated Allocate
        self.integrity_ok = []    # whether its MESSAGE-INTEGRITY matched the password
        self.authenticated = asyncio.Event()
        asyncio.get_running_loop().add_reader(self.sock.fileno(), self._read)

    def _read(self):
        try:
            msg, addr = self.sock.recvfrom(4096)
        except BlockingIOError:
            return
        allocate = turn_auth.handle(msg, self.password)
        if allocate is None:
            return
        if allocate.reply is not None:
            self.sock.sendto(allocate.reply, addr)
            return
        self.usernames.append(allocate.username)
        self.integrity_ok.append(allocate.integrity_ok)
        self.authenticated.set()  # no answer: the allocation never completes

    def close(self):
        asyncio.get_running_loop().remove_reader(self.sock.fileno())
        self.sock.close()
