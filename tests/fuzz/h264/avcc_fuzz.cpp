// AVCC splitting, then packetizing what it yields: units are views that tile
// the input exactly, and every access unit becomes packets no larger than the
// maximum payload with the marker on the last one only.

#include <cstddef>
#include <cstdint>

#include "h264/avcc.h"
#include "h264/rtp_packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::SharedBytes au(base::Buffer(data, data + size));
  auto units = h264::splitAvcc(au);
  if (!units) {
    const auto& m = units.error().message();
    if (m != "invalid length" && m != "no NALUs decoded") __builtin_trap();
    return 0;
  }
  std::size_t covered = 0;
  for (const auto& u : *units) {
    if (u.data() != au.data() + covered + 4) __builtin_trap();
    covered += 4 + u.size();
  }
  if (covered != size) __builtin_trap();

  const auto packets = h264::RtpPacketizer().packetize(*units);
  if (packets.empty()) __builtin_trap();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].payload.size() > h264::kMaxPayloadSize) __builtin_trap();
    if (packets[i].marker != (i + 1 == packets.size())) __builtin_trap();
  }
  return 0;
}
