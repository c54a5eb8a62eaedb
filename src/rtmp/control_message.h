#pragma once
// Protocol control and User Control message bodies.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace rtmp {

enum UserControlEvent : std::uint16_t {
  kStreamBegin = 0,
  kStreamIsRecorded = 4,
  kPingRequest = 6,
  kPingResponse = 7,
};

enum PeerBandwidthLimit : std::uint8_t { kLimitHard = 0, kLimitSoft = 1, kLimitDynamic = 2 };

struct UserControl {
  std::uint16_t event = 0;
  std::uint32_t value = 0;  // stream id or ping timestamp; read for ping requests only
};

// The 4-byte value of Set Chunk Size, Window Acknowledgement Size and
// Acknowledgement; "PIOFailed(0)" when the body is shorter.
base::Result<std::uint32_t> decodeU32Body(std::span<const std::uint8_t> body);
// Event type, and for a Ping Request its timestamp; "PIOFailed(offset)" when short.
base::Result<UserControl> decodeUserControl(std::span<const std::uint8_t> body);

std::vector<std::uint8_t> encodeU32Body(std::uint32_t value);
std::vector<std::uint8_t> encodeSetPeerBandwidth(std::uint32_t window, PeerBandwidthLimit limit);
std::vector<std::uint8_t> encodeUserControl(std::uint16_t event, std::uint32_t value);

}  // namespace rtmp
