#pragma once
// One RTMP publisher, from its first media packet to the end of its stream:
// H.264 access units become RTP packets pushed through a jitter buffer to the
// video track; with sound on, its audio becomes Opus RTP packets paced by the
// same buffer into the audio track. Metadata and everything else is read and
// dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/aac_to_opus.h"
#include "ingest/bandwidth_follower.h"
#include "ingest/media_jitter_buffer.h"
#include "h264/rtp_packetizer.h"
#include "ingest/session_observer.h"
#include "rtmp/packet_reader.h"
#include "rtp/rtp_stream.h"
#include "rtp/rtp_writer.h"
#include "video/on_demand_key_frames.h"
#include "video/reencode_mode.h"

namespace ingest {

// The video sender, the delay, the audio sender (null: sound off) and the
// lower simulcast layers' senders (empty: none).
using JitterBufferFactory = std::function<std::unique_ptr<MediaJitterBuffer>(
    std::shared_ptr<WebrtcSender>, std::int64_t delay, std::shared_ptr<WebrtcSender> audio,
    std::vector<std::shared_ptr<WebrtcSender>> layers)>;

// What one session does with the feed, fixed for its whole length.
struct SessionOptions {
  // How long the jitter buffer holds the newest unit; 0 or less: each unit
  // leaves when the next arrives.
  std::chrono::milliseconds delay{150};
  // When the video is re-encoded rather than forwarded.
  video::ReencodeMode videoReencode = video::ReencodeMode::Auto;
  // Key frames made on picture-loss requests while the feed is forwarded
  // (with videoReencode auto; never turns them off).
  video::OnDemandOptions keyFrames;
  // With sound on, how AAC is re-encoded: in-band FEC when the meeting's
  // answer asks for it, at the loss the audio track's receivers report.
  audio::AacToOpusOptions audioEncoder;
  // Following the viewers' bandwidth estimate (under never: the warning only).
  FollowerOptions bandwidth;
};

// With sound on: the listener's audio stream (Opus) and the audio track
// (whose receiver feedback handler the session sets while it runs).
struct SessionSound {
  rtp::Stream& stream;
  std::shared_ptr<rtp::RTPWriter> track;
};

// With simulcast: one lower layer of the video (half size first), its RTP
// stream (the listener's, as the video's) and its track. The video track is
// the top layer and carries the feed as it came.
struct SessionLayer {
  rtp::Stream& stream;
  std::shared_ptr<rtp::RTPWriter> track;
};

// Runs on the listener's thread and returns when the session has ended: on
// the first read error ("Failed to read packet:"), on malformed H.264
// ("Failed to decode packet:" / "Failed to decode decoder-config:"), or when
// the jitter buffer stopped taking packets after a failed write. However it
// ends, the jitter buffer is closed and then the connection (conn.close()).
// `videoStream` is the listener's video RTP stream, shared by its sessions in
// turn, so sequence numbers carry on from one publisher to the next; the
// same holds for the audio stream of `sound` (null: sound off).
// `observer`, when given, hears how the session goes: its start and end,
// each access unit and picture size in, RTP out, jitter depth and drops.
// With `layers` (at most kLayerTracks) every picture of the feed is also
// decoded and encoded again at each layer's size, for the layer's track;
// the top layer then gets no key frames on request (it is the encoder's
// stream untouched) and the viewers' bandwidth is left to the SFU's choice
// of layer.
void runPublisherSession(rtmp::PacketReader& conn, rtp::Stream& videoStream,
                         const std::shared_ptr<rtp::RTPWriter>& videoTrack, const SessionOptions& options,
                         const JitterBufferFactory& newJitterBuffer = newMediaJitterBuffer,
                         SessionSound* sound = nullptr, SessionObserver* observer = nullptr,
                         std::span<const SessionLayer> layers = {});

}  // namespace ingest
