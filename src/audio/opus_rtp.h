#pragma once
// Opus over RTP (RFC 7587): one Opus packet per RTP packet, on the 48 kHz
// clock whatever the packet's own bandwidth, payload type 111 as the offer
// announces it. The marker bit stays clear: the bridge never stops sending
// for silence (no DTX), so no packet begins a talkspurt.

#include <cstddef>
#include <cstdint>

#include "audio/opus_frame.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_stream.h"

namespace audio {

inline constexpr std::uint8_t kOpusPayloadType = 111;
inline constexpr std::uint32_t kOpusClockRate = 48000;

// The largest Opus packet that goes out as one RTP packet. Nothing splits an
// Opus packet over RTP packets, so it must fit one datagram of a 1500-byte
// MTU beside: IPv6 40 and UDP 8; a TURN relay's framing, 51 at most (a Send
// indication over IPv6, padded; ChannelData takes 4); the SRTP tag, 16 at
// most (AES-GCM; HMAC-SHA1-80 takes 10); the RTP header 12; and 20 for
// header extensions (webrtcbin adds none with our offers; the mid one,
// "audio1", would take 12). That leaves 1353; 1300 keeps a margin.
// Opus's own largest frame is 1275 bytes (20 ms at 510 kbit/s), so every
// one-frame packet fits, and our encoder's (20 ms at 64 or 96 kbit/s) are a
// fifth of that or less; what is over is a packet of several long frames
// (up to 120 ms: 60 ms at 256 kbit/s is 1920 bytes) or of padding, which a
// code-3 packet may carry without limit.
inline constexpr std::size_t kMaxOpusRtpPayload = 1300;

// The RTP packet of one Opus frame, stamped by `stream` (made with the two
// values above): its payload is the frame's bytes, not copied.
rtp::Packet opusRtpPacket(rtp::Stream& stream, const OpusFrame& frame);

}  // namespace audio
