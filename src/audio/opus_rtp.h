#pragma once
// Opus over RTP (RFC 7587): one Opus packet per RTP packet, on the 48 kHz
// clock whatever the packet's own bandwidth, payload type 111 as the offer
// announces it. The marker bit stays clear: the bridge never stops sending
// for silence (no DTX), so no packet begins a talkspurt.

#include <cstdint>

#include "audio/opus_frame.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_stream.h"

namespace audio {

inline constexpr std::uint8_t kOpusPayloadType = 111;
inline constexpr std::uint32_t kOpusClockRate = 48000;

// The RTP packet of one Opus frame, stamped by `stream` (made with the two
// values above): its payload is the frame's bytes, not copied.
rtp::Packet opusRtpPacket(rtp::Stream& stream, const OpusFrame& frame);

}  // namespace audio
