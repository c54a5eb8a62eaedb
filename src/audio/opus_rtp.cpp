#include "audio/opus_rtp.h"

#include <span>

namespace audio {

namespace {
// The stream maps time to ticks through a double and truncates toward zero;
// a time that falls exactly on a 48 kHz tick (as every frame's does) could
// come out a hair short and lose a tick, so it is given 1 µs (a twentieth
// of a tick) further from zero.
constexpr std::int64_t kTickGuardNs = 1'000;
}  // namespace

rtp::Packet opusRtpPacket(rtp::Stream& stream, const OpusFrame& frame) {
  rtp::Packet p;
  p.marker = false;
  p.payload = frame.packet;
  stream.stamp(std::span<rtp::Packet>(&p, 1), frame.timeNs + (frame.timeNs >= 0 ? kTickGuardNs : -kTickGuardNs));
  return p;
}

}  // namespace audio
