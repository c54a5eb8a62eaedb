#pragma once
// H.264 RTP packetizer (RFC 6184, packetization mode 1: single NAL unit
// packets, STAP-A and FU-A). The RTMP listener keeps one as its h264Encoder and
// hands it to each publisher session in turn, so sequence numbers carry on
// from one publisher to the next.

#include <cstddef>
#include <cstdint>
#include <functional>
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

// The 90 kHz timestamp of an access unit at `timeNs`: the time in seconds
// (whole seconds plus the rest / 1e9, as a double) times 90000, truncated,
// plus `initial`, modulo 2^32.
std::uint32_t rtpTimestamp(std::int64_t timeNs, std::uint32_t initial);

class RtpPacketizer {
 public:
  using RandomSource = std::function<std::uint32_t()>;

  // A maximum payload below 3 bytes could not hold an FU-A piece; it is raised to 3.
  explicit RtpPacketizer(std::uint8_t payloadType = kPayloadType,
                         std::size_t maxPayloadSize = kMaxPayloadSize);

  // Draws the SSRC, the initial sequence number (low 16 bits of a draw) and
  // the initial timestamp, in that order, and restarts the sequence there.
  void initialize(const RandomSource& random);
  void initialize();  // from the system's cryptographic source

  // The RTP packets of one access unit, in order: every packet has the same
  // timestamp and the next sequence number; the last one has the marker set.
  // An access unit at the same time as the previous one is stamped one tick
  // after it, so the two stay two pictures.
  // Single NAL unit packets carry views into the units' own bytes; only
  // STAP-A and FU-A payloads are new bytes. Packetizing cannot fail.
  std::vector<rtp::Packet> packetize(std::span<const base::SharedBytes> units, std::int64_t timeNs);
  // The same, appending to `out`.
  void packetizeInto(std::span<const base::SharedBytes> units, std::int64_t timeNs,
                     std::vector<rtp::Packet>& out);

  std::uint8_t payloadType() const { return payloadType_; }
  std::size_t maxPayloadSize() const { return maxPayloadSize_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint16_t initialSequenceNumber() const { return initialSequence_; }
  std::uint16_t nextSequenceNumber() const { return nextSequence_; }
  // Makes `next` the next sequence number: packets that were made but never
  // sent give their numbers back, so the wire shows no gap for them.
  void continueAt(std::uint16_t next) { nextSequence_ = next; }
  std::uint32_t initialTimestamp() const { return initialTimestamp_; }

 private:
  void writeBatch(std::span<const base::SharedBytes> batch, bool marker, std::uint32_t timestamp,
                  std::vector<rtp::Packet>& out);
  void writeSingle(const base::SharedBytes& unit, std::uint32_t timestamp,
                   std::vector<rtp::Packet>& out);
  void writeStapA(std::span<const base::SharedBytes> batch, std::uint32_t timestamp,
                  std::vector<rtp::Packet>& out);
  void writeFuA(const base::SharedBytes& unit, std::uint32_t timestamp,
                std::vector<rtp::Packet>& out);
  rtp::Packet& newPacket(std::uint32_t timestamp, std::vector<rtp::Packet>& out);

  const std::uint8_t payloadType_;
  const std::size_t maxPayloadSize_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t initialSequence_ = 0;
  std::uint16_t nextSequence_ = 0;
  std::uint32_t initialTimestamp_ = 0;
  // The previous access unit's timestamp, as computed and as sent.
  bool haveLast_ = false;
  std::uint32_t lastComputed_ = 0;
  std::uint32_t lastTimestamp_ = 0;
};

}  // namespace h264
