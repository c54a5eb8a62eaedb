#pragma once
// H.264 RTP payloading (RFC 6184, packetization mode 1: single NAL unit
// packets, STAP-A and FU-A): the payloads and marker of one access unit's
// packets. The rest of each header (SSRC, payload type, sequence number,
// timestamp) is the RTP stream's (rtp::Stream).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "rtp/rtp_packet.h"

namespace h264 {

inline constexpr std::uint8_t kPayloadType = 96;
inline constexpr std::size_t kMaxPayloadSize = 1200;
inline constexpr std::uint32_t kClockRate = 90000;

inline constexpr std::size_t kStapAHeaderSize = 1;  // STAP-A NAL header byte
inline constexpr std::size_t kStapALengthSize = 2;  // NALU size before each aggregated unit
inline constexpr std::size_t kFuAHeaderSize = 2;    // FU indicator + FU header
inline constexpr std::uint8_t kStapAType = 24;
inline constexpr std::uint8_t kFuAType = 28;
inline constexpr std::uint8_t kFuStartBit = 0x80;
inline constexpr std::uint8_t kFuEndBit = 0x40;

class RtpPacketizer {
 public:
  // A maximum payload below 3 bytes could not hold an FU-A piece; it is raised to 3.
  explicit RtpPacketizer(std::size_t maxPayloadSize = kMaxPayloadSize);

  // The RTP packets of one access unit, in order, with their payloads and
  // the marker set on the last one; rtp::Stream::stamp gives them the rest.
  // Single NAL unit packets carry views into the units' own bytes; only
  // STAP-A and FU-A payloads are new bytes. Packetizing cannot fail.
  std::vector<rtp::Packet> packetize(std::span<const base::SharedBytes> units) const;
  // The same, appending to `out`.
  void packetizeInto(std::span<const base::SharedBytes> units, std::vector<rtp::Packet>& out) const;

  std::size_t maxPayloadSize() const { return maxPayloadSize_; }

 private:
  void writeBatch(std::span<const base::SharedBytes> batch, bool marker, std::vector<rtp::Packet>& out) const;
  static void writeSingle(const base::SharedBytes& unit, std::vector<rtp::Packet>& out);
  static void writeStapA(std::span<const base::SharedBytes> batch, std::vector<rtp::Packet>& out);
  void writeFuA(const base::SharedBytes& unit, std::vector<rtp::Packet>& out) const;

  const std::size_t maxPayloadSize_;
};

}  // namespace h264
