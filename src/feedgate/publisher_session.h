#pragma once
// One RTMP publisher, from its first media packet to the end of its stream:
// H.264 access units become RTP packets pushed through a jitter buffer to the
// video track; audio, metadata and everything else is read and dropped.

#include <cstdint>
#include <functional>
#include <memory>

#include "feedgate/video_jitter_buffer.h"
#include "h264/rtp_packetizer.h"
#include "rtmp/packet_reader.h"
#include "rtp/rtp_stream.h"
#include "rtp/rtp_writer.h"

namespace feedgate {

using JitterBufferFactory =
    std::function<std::unique_ptr<VideoJitterBuffer>(std::shared_ptr<WebrtcSender>, std::int64_t delay)>;

// Runs on the listener's thread and returns when the session has ended: on
// the first read error ("Failed to read packet:"), on malformed H.264
// ("Failed to decode packet:" / "Failed to decode decoder-config:"), or when
// the jitter buffer stopped taking packets after a failed write. However it
// ends, the jitter buffer is closed and then the connection (conn.close()).
// The delay is read from jitterQueueLenMSFlag now, for this session.
// `videoStream` is the listener's video RTP stream, shared by its sessions in
// turn, so sequence numbers carry on from one publisher to the next.
void runPublisherSession(rtmp::PacketReader& conn, rtp::Stream& videoStream,
                         const std::shared_ptr<rtp::RTPWriter>& videoTrack,
                         const JitterBufferFactory& newJitterBuffer = NewVideoJitterBuffer);

}  // namespace feedgate
