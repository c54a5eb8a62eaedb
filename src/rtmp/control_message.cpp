/*
 * Converts control message bodies between big-endian wire bytes and integers; the decoders check
 * the length before each read, and the encoders build bodies of fixed size.
 */
#include "rtmp/control_message.h"

#include "rtmp/wire.h"

namespace rtmp {

base::Result<std::uint32_t> decodeU32Body(std::span<const std::uint8_t> body) {
  if (body.size() < 4) return base::failf("PIOFailed(%d)", 0);
  return wire::u32be(body.data());
}

base::Result<UserControl> decodeUserControl(std::span<const std::uint8_t> body) {
  if (body.size() < 2) return base::failf("PIOFailed(%d)", 0);
  UserControl uc;
  uc.event = static_cast<std::uint16_t>(wire::u16be(body.data()));
  if (uc.event == kPingRequest) {
    // The number in the error is where the missing field starts: 2, since the event type fills
    // bytes 0 and 1. A 5-byte ping request fails here, while other events succeed with value left
    // at 0.
    if (body.size() < 6) return base::failf("PIOFailed(%d)", 2);
    uc.value = wire::u32be(body.data() + 2);
  }
  return uc;
}

std::vector<std::uint8_t> encodeU32Body(std::uint32_t value) {
  std::vector<std::uint8_t> b(4);
  wire::putU32be(b.data(), value);
  return b;
}

std::vector<std::uint8_t> encodeSetPeerBandwidth(std::uint32_t window, PeerBandwidthLimit limit) {
  std::vector<std::uint8_t> b(5);
  wire::putU32be(b.data(), window);
  b[4] = limit;
  return b;
}

std::vector<std::uint8_t> encodeUserControl(std::uint16_t event, std::uint32_t value) {
  std::vector<std::uint8_t> b(6);
  wire::putU16be(b.data(), event);
  wire::putU32be(b.data() + 2, value);
  return b;
}

}  // namespace rtmp
