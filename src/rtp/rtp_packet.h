#pragma once
// RTP packet (RFC 3550). The payload is a shared view, so a packet can carry
// bytes owned by the media message it came from without copying them.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace rtp {

inline constexpr std::size_t kFixedHeaderSize = 12;

struct Extension {
  std::uint8_t id = 0;
  std::vector<std::uint8_t> payload;
};

struct Packet {
  std::uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  std::uint8_t payloadType = 0;  // 7 bits
  std::uint16_t sequenceNumber = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  std::uint16_t extensionProfile = 0;
  std::vector<Extension> extensions;
  base::SharedBytes payload;
  // Not on the wire: the first packet of a key frame, as the sender marks it.
  bool keyFrameStart = false;

  // Size of the serialized header (fixed part, CSRCs, extension block).
  std::size_t headerSize() const;
  std::size_t marshalSize() const { return headerSize() + payload.size(); }
  // Writes the header only; returns the bytes written (0 if `out` is too small).
  std::size_t marshalHeaderTo(std::span<std::uint8_t> out) const;
  // Header and payload.
  std::vector<std::uint8_t> marshal() const;
};

}  // namespace rtp
