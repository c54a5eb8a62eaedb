"""A bridge-shaped offerer for checking the simulator's media peers on their
own: aiortc sends a pre-encoded H.264 file with the bridge's offer shape
(H264 on payload type 96 without fmtp, Opus on 111 as opus/48000/2, the
pre-negotiated data channel "data" with id 0 answering pings with a binary pong, the session
attributes before the first media section, every section send-only)."""

import asyncio
import json
import re

import aiohttp
from aiortc import RTCConfiguration, RTCPeerConnection, RTCRtpSender, RTCSessionDescription
from aiortc.contrib.media import MediaPlayer

SESSION_ATTRIBUTES = ("a=sfu-capable\r\na=zelvo-datachan-capable\r\n"
                      "a=zelvo-datachan-keepalive\r\na=zelvo-tarn-messaging\r\n")


def bridge_shaped(sdp: str, bundle: bool = True) -> str:
    video_pt = re.search(r"m=video \d+ \S+ (\d+)", sdp).group(1)
    audio_pt = re.search(r"m=audio \d+ \S+ (\d+)", sdp).group(1)
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith((f"a=fmtp:{video_pt} ", f"a=fmtp:{audio_pt} ")):
            continue
        line = re.sub(rf"^(m=video \d+ \S+ ){video_pt}$", r"\g<1>96", line)
        line = re.sub(rf"^(m=audio \d+ \S+ ){audio_pt}$", r"\g<1>111", line)
        line = re.sub(rf"^a=(rtpmap|rtcp-fb):{video_pt} ", r"a=\1:96 ", line)
        line = line.replace(f"a=rtpmap:{audio_pt} opus/", "a=rtpmap:111 opus/")
        line = line.replace("a=sendrecv", "a=sendonly")
        if line.startswith("a=group:BUNDLE") and not bundle:
            continue
        out.append(line)
    text = "\r\n".join(out)
    first_m = text.index("m=")
    return text[:first_m] + SESSION_ATTRIBUTES + text[first_m:]


def with_h264_fmtp(sdp: str) -> str:
    """The answer as aiortc can send on it: packetization mode 1 on payload type
    96 (the bridge sends STAP-A and FU-A whatever the answer says)."""
    fmtp = "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"
    out = []
    for line in sdp.split("\r\n"):
        if line.startswith("a=fmtp:96 "):
            continue
        out.append(line)
        if re.match(r"a=rtpmap:96 H264/90000", line, re.IGNORECASE):
            out.append(fmtp)
    return "\r\n".join(out)


class StandinBridge:
    """Joins a room of the simulator, starts the call and streams `video_path`."""

    def __init__(self, sim_url: str, api_key: str, video_path: str, bundle: bool = True):
        # aiortc 1.4 bundles with one ICE ufrag per section: webrtcbin refuses
        # that, aiortc's own data channel needs the bundle
        self.bundle = bundle
        self.sim_url = sim_url
        self.api_key = api_key
        self.player = MediaPlayer(video_path, decode=False)
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        video = self.pc.addTransceiver(self.player.video, direction="sendonly")
        video.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("video").codecs
                                   if c.mimeType == "video/H264"
                                   and c.parameters.get("packetization-mode") == "1"
                                   and c.parameters.get("profile-level-id", "").lower() == "42e01f"])
        audio = self.pc.addTransceiver("audio", direction="sendonly")
        audio.setCodecPreferences([c for c in RTCRtpSender.getCapabilities("audio").codecs
                                   if c.mimeType == "audio/opus"])
        self.channel = self.pc.createDataChannel("data", negotiated=True, id=0)
        self.pings_answered = 0
        self.channel.on("message", self._on_message)
        self.session = None
        self.ws = None
        self.call_id = None

    def _on_message(self, message):
        if json.loads(message).get("type") == "ping":
            self.pings_answered += 1
            self.channel.send(b'{"type":"pong"}')

    async def start(self) -> None:
        self.session = aiohttp.ClientSession()
        async with self.session.post(self.sim_url + "/rooms", data={"user[name]": "standin"},
                                     headers={"Authorization": self.api_key}) as resp:
            room = await resp.json()
        opts = room["signaling"]["options"]
        self.ws = await self.session.ws_connect(opts["endpoint"],
                                                headers={"Authorization": "Bearer " + opts["auth_token"]})
        await self.pc.setLocalDescription(await self.pc.createOffer())
        offer = bridge_shaped(self.pc.localDescription.sdp, self.bundle)
        await self.ws.send_str(json.dumps({"type": "call_start", "msg_id": "", "from": opts["client_id"],
                                           "to": opts["conf_id"], "data": {"sdp": {"type": "offer", "sdp": offer},
                                                                           "display_name": "standin"}}))
        msg = json.loads((await asyncio.wait_for(self.ws.receive(), 60)).data)
        if msg["type"] != "call_accepted":
            raise RuntimeError(f"call not accepted: {msg}")
        self.call_id = msg["data"]["call_id"]
        # aiortc reads H264 without fmtp as packetization mode 0, which it cannot send
        answer = with_h264_fmtp(msg["data"]["sdp"]["sdp"])
        await self.pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

    async def close(self) -> None:
        await self.pc.close()
        self.player.video.stop()
        if self.ws is not None:
            await self.ws.close()
        if self.session is not None:
            await self.session.close()
