"""The page that a headless Chromium runs as the platform's media peer.

The simulator serves it at /peer-page/TOKEN; the Python side calls answerOffer,
makeOffer and applyAnswer through DevTools, and the page posts its numbers to
/peer-page/TOKEN/stats every STATS_MS.

With cfg.frame_hashes the page reads each received video frame before the
decoder (encoded insertable streams) and keeps, per frame, its RTP timestamp
and a hash of its slice NAL units (types 1 and 5, without start codes), so a
test can tell whether what arrived is the encoder's own access units.
"""

PAGE = r"""<!doctype html>
<html><head><meta charset="utf-8"><title>zelvo-sim chromium peer</title>
<style>
html, body { margin: 0; background: #000; }
#v { position: absolute; left: 0; top: 0; width: @W@px; height: @H@px; object-fit: fill; background: #000; }
</style></head>
<body>
<video id="v" autoplay muted playsinline></video>
<audio id="a" autoplay></audio>
<script>
"use strict";
const TOKEN = "@TOKEN@";
const STATS_MS = 500;
const video = document.getElementById("v");
const state = {
  pc: null, dc: null, camera: null, pingsSent: 0, pongsReceived: 0, dcMessages: 0, dcLast: null,
  firstFrame: null, firstFrameAt: null, lastFrameAt: null, presented: 0, errors: [],
  connectedAt: null, firstPacketAt: null,
  keyRequestsAtFirstFrame: null, pingTimer: null, gaps: [],
};
// Chromium decodes a remote audio track only while an element plays it
// (muted by --mute-audio); its level comes from the receiver's stats.
function listen(track) {
  const el = document.getElementById("a");
  el.srcObject = new MediaStream([track]);
  el.play().catch(e => note("audio play: " + e));
}

function note(text) { state.errors.push(String(text)); if (state.errors.length > 20) state.errors.shift(); }

async function post(path, body) {
  try {
    await fetch("/peer-page/" + TOKEN + "/" + path, {method: "POST", body: JSON.stringify(body),
      headers: {"Content-Type": "application/json"}});
  } catch (e) { /* the simulator is going away */ }
}

function gatheringComplete(pc) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise(resolve => {
    pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") resolve();
    });
  });
}

// Gaps between two presented frames longer than GAP_MS: when the picture
// stood still and for how long (the newest MAX_GAPS).
const GAP_MS = 100;
const MAX_GAPS = 200;
let lastPresentedAt = null;
function onFrame(now, meta) {
  state.presented = meta.presentedFrames;
  const at = Date.now();
  if (lastPresentedAt !== null && at - lastPresentedAt > GAP_MS) {
    state.gaps.push([lastPresentedAt / 1000, (at - lastPresentedAt) / 1000]);
    if (state.gaps.length > MAX_GAPS) state.gaps.shift();
  }
  lastPresentedAt = at;
  video.requestVideoFrameCallback(onFrame);
}

async function readStats() {
  const pc = state.pc;
  const out = {ice_state: pc.iceConnectionState, connection_state: pc.connectionState,
               video: null, audio: null, codec: null};
  const report = await pc.getStats();
  report.forEach(s => {
    if (s.type === "inbound-rtp" && s.kind === "video") out.video = s;
    if (s.type === "inbound-rtp" && s.kind === "audio") out.audio = s;
  });
  if (out.video && out.video.codecId) out.codec = report.get(out.video.codecId) || null;
  if (out.audio && out.audio.codecId) out.audioCodec = report.get(out.audio.codecId) || null;
  return out;
}

// [RTP timestamp, FNV-1a 32 of the slices as hex] of the newest MAX_HASHES frames.
const MAX_HASHES = 3000;
const frameHashes = [];
function sliceHash(bytes) {
  let h = 0x811c9dc5;
  let i = 0;
  const n = bytes.length;
  // Annex B: each NAL unit after a 3- or 4-byte start code.
  const starts = [];
  for (let j = 0; j + 2 < n; j++) {
    if (bytes[j] === 0 && bytes[j + 1] === 0 && bytes[j + 2] === 1) { starts.push(j + 3); j += 2; }
  }
  for (let k = 0; k < starts.length; k++) {
    let end = k + 1 < starts.length ? starts[k + 1] - 3 : n;
    if (k + 1 < starts.length && end > starts[k] && bytes[end - 1] === 0) end--;  // a 4-byte start code's zero
    const type = bytes[starts[k]] & 0x1f;
    if (type !== 1 && type !== 5) continue;
    for (i = starts[k]; i < end; i++) { h ^= bytes[i]; h = Math.imul(h, 0x01000193) >>> 0; }
  }
  return h.toString(16).padStart(8, "0");
}
function passThrough(receiver, hash) {
  const {readable, writable} = receiver.createEncodedStreams();
  readable.pipeThrough(new TransformStream({transform(frame, ctl) {
    if (hash) {
      frameHashes.push([frame.timestamp, sliceHash(new Uint8Array(frame.data))]);
      if (frameHashes.length > MAX_HASHES) frameHashes.shift();
    }
    ctl.enqueue(frame);
  }})).pipeTo(writable).catch(e => note("encoded stream: " + e));
}

function keyRequests(v) { return (v.pliCount || 0) + (v.firCount || 0); }

async function pollFirstFrame() {
  // Fast sampling until the first picture is decoded, so that the first sample
  // shows what the first decoded frame was.
  while (state.firstFrame === null) {
    const s = await readStats();
    if (state.firstPacketAt === null && s.video && s.video.packetsReceived > 0) state.firstPacketAt = Date.now() / 1000;
    if (s.video && s.video.framesDecoded > 0) {
      state.firstFrame = {framesDecoded: s.video.framesDecoded, keyFramesDecoded: s.video.keyFramesDecoded || 0};
      state.firstFrameAt = Date.now() / 1000;
      state.keyRequestsAtFirstFrame = keyRequests(s.video);
      break;
    }
    await new Promise(r => setTimeout(r, 10));
  }
}

let lastDecoded = 0;
// [wall clock, framesDecoded, totalFreezesDuration] at every stats sample
// (the newest MAX_HISTORY), for figures over a part of a call.
const MAX_HISTORY = 1200;
const history = [];
// The audio level of each stats interval in which sound was decoded rather
// than concealed (before the first packet and after the last one Chromium
// plays concealment, which would pull an average over the call down).
const audioIntervals = [];
let lastAudio = null;
function audioLevel(a) {
  if (!a) return 0;
  if (lastAudio) {
    const samples = (a.totalSamplesReceived || 0) - (lastAudio.totalSamplesReceived || 0);
    const concealed = (a.concealedSamples || 0) - (lastAudio.concealedSamples || 0);
    const duration = (a.totalSamplesDuration || 0) - (lastAudio.totalSamplesDuration || 0);
    const energy = (a.totalAudioEnergy || 0) - (lastAudio.totalAudioEnergy || 0);
    if (samples > 0 && concealed < 0.1 * samples && duration > 0) {
      audioIntervals.push(Math.sqrt(energy / duration));
      if (audioIntervals.length > 20) audioIntervals.shift();
    }
  }
  lastAudio = a;
  if (!audioIntervals.length) return 0;
  const sorted = [...audioIntervals].sort((x, y) => x - y);
  return sorted[Math.floor(sorted.length / 2)];
}

async function statsLoop() {
  for (;;) {
    try {
      const s = await readStats();
      const v = s.video || {};
      if ((v.framesDecoded || 0) > lastDecoded) { lastDecoded = v.framesDecoded; state.lastFrameAt = Date.now() / 1000; }
      history.push([Date.now() / 1000, v.framesDecoded || 0, v.totalFreezesDuration || 0]);
      if (history.length > MAX_HISTORY) history.shift();
      await post("stats", {
        ice_state: s.ice_state, connection_state: s.connection_state,
        video: {
          frames_received: v.framesReceived || 0, frames_decoded: v.framesDecoded || 0,
          key_frames: v.keyFramesDecoded || 0, frames_dropped: v.framesDropped || 0,
          width: v.frameWidth || 0, height: v.frameHeight || 0, fps: v.framesPerSecond || 0,
          rtp_packets: v.packetsReceived || 0, rtp_bytes: v.bytesReceived || 0,
          packets_lost: v.packetsLost || 0, pli_count: v.pliCount || 0, fir_count: v.firCount || 0,
          nack_count: v.nackCount || 0, decoder: v.decoderImplementation || "",
          freeze_count: v.freezeCount || 0, total_freezes_duration: v.totalFreezesDuration || 0,
          retransmitted_packets: v.retransmittedPacketsReceived || 0,
          retransmitted_bytes: v.retransmittedBytesReceived || 0, frame_gaps: state.gaps,
          presented_frames: state.presented,
          history: history, last_presented_at: lastPresentedAt === null ? null : lastPresentedAt / 1000,
          first_frame: state.firstFrame, first_frame_at: state.firstFrameAt, last_frame_at: state.lastFrameAt,
          connected_at: state.connectedAt, first_packet_at: state.firstPacketAt,
          key_requests_after_first_frame: state.keyRequestsAtFirstFrame === null ? 0 :
            keyRequests(v) - state.keyRequestsAtFirstFrame,
          codec: s.codec ? s.codec.mimeType : "", payload_type: s.codec ? s.codec.payloadType : null,
          fmtp: s.codec ? (s.codec.sdpFmtpLine || "") : "",
          frame_hashes: state.hashing ? frameHashes : null,
        },
        audio: {rtp_packets: s.audio ? s.audio.packetsReceived : 0,
                rtp_bytes: s.audio ? s.audio.bytesReceived : 0,
                samples_received: s.audio ? (s.audio.totalSamplesReceived || 0) : 0,
                concealed_samples: s.audio ? (s.audio.concealedSamples || 0) : 0,
                clock_rate: s.audioCodec ? s.audioCodec.clockRate : 0,
                codec_channels: s.audioCodec ? (s.audioCodec.channels || 0) : 0,
                peak: audioLevel(s.audio)},
        datachannel: {state: state.dc ? state.dc.readyState : "new", pings_sent: state.pingsSent,
                      pongs_received: state.pongsReceived, messages_received: state.dcMessages,
                      last_message: state.dcLast},
        errors: state.errors,
      });
    } catch (e) { note("stats: " + e); }
    await new Promise(r => setTimeout(r, STATS_MS));
  }
}

function onMessage(ev) {
  state.dcMessages++;
  const text = typeof ev.data === "string" ? ev.data : new TextDecoder().decode(ev.data);
  state.dcLast = text.slice(0, 200);
  try { if (JSON.parse(text).type === "pong") state.pongsReceived++; } catch (e) { /* not JSON */ }
}

window.answerOffer = async function (cfg) {
  // A live camera track: without one (or a granted permission) Chromium hides
  // its host candidates behind mDNS names that the bridge cannot resolve.
  try {
    state.camera = await navigator.mediaDevices.getUserMedia({video: true});
  } catch (e) { note("getUserMedia: " + e); }
  state.hashing = !!cfg.frame_hashes;
  // With encoded streams on, every receiver's frames go through them.
  const pc = new RTCPeerConnection({iceServers: cfg.ice_servers, encodedInsertableStreams: state.hashing});
  state.pc = pc;
  pc.addEventListener("track", ev => {
    if (state.hashing) passThrough(ev.receiver, ev.track.kind === "video");
    if (ev.track.kind === "audio") { listen(ev.track); return; }
    if (ev.track.kind !== "video") return;
    video.srcObject = new MediaStream([ev.track]);
    video.play().catch(e => note("play: " + e));
  });
  pc.addEventListener("connectionstatechange", () => {
    if (pc.connectionState !== "connected") return;
    if (state.connectedAt === null) state.connectedAt = Date.now() / 1000;  // DTLS done: the page's own clock
    post("connected", {});
  });
  state.dc = pc.createDataChannel("data", {negotiated: true, id: 0});
  state.dc.binaryType = "arraybuffer";
  state.dc.addEventListener("message", onMessage);
  if (cfg.ping_interval > 0) {
    state.pingTimer = setInterval(() => {
      if (state.dc.readyState === "open") { state.dc.send(JSON.stringify({type: "ping"})); state.pingsSent++; }
    }, cfg.ping_interval * 1000);
  }
  await pc.setRemoteDescription({type: "offer", sdp: cfg.offer});
  await pc.setLocalDescription(await pc.createAnswer());
  await gatheringComplete(pc);
  video.requestVideoFrameCallback(onFrame);
  pollFirstFrame().catch(e => note("first frame: " + e));
  statsLoop();
  return pc.localDescription.sdp;
};

window.makeOffer = async function (opts) {
  opts = opts || {};
  // "stop": the kind whose transceiver stops (its section goes to port 0).
  if (opts.stop) {
    for (const t of state.pc.getTransceivers()) {
      if (t.receiver.track.kind === opts.stop && t.currentDirection !== "stopped") t.stop();
    }
  }
  await state.pc.setLocalDescription(await state.pc.createOffer({iceRestart: !!opts.ice_restart}));
  await gatheringComplete(state.pc);
  return state.pc.localDescription.sdp;
};

window.applyAnswer = async function (sdp) {
  await state.pc.setRemoteDescription({type: "answer", sdp: sdp});
};

window.videoBox = function () {
  const r = video.getBoundingClientRect();
  return {x: r.left, y: r.top, width: r.width, height: r.height};
};
</script>
</body></html>
"""


def page_html(token: str, width: int, height: int) -> str:
    return PAGE.replace("@TOKEN@", token).replace("@W@", str(width)).replace("@H@", str(height))
