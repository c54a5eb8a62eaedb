#pragma once
// The state one RTP stream carries from packet to packet: its SSRC and
// payload type, the sequence numbers, and the mapping from media time to
// RTP timestamps. Payloaders (H.264, Opus) make payloads and markers; the
// stream gives them the rest of the header, one media unit (an access unit,
// an audio frame) at a time.

#include <cstdint>
#include <functional>
#include <span>

#include "rtp/rtp_packet.h"
#include "rtp/rtp_writer.h"

namespace rtp {

// The RTP timestamp of `timeNs` at `clockRate`: the time in seconds (whole
// seconds plus the rest / 1e9, as a double) times the clock rate, truncated,
// plus `initial`, modulo 2^32.
std::uint32_t rtpTimestamp(std::int64_t timeNs, std::uint32_t clockRate, std::uint32_t initial);

class Stream {
 public:
  using RandomSource = std::function<std::uint32_t()>;

  Stream(std::uint8_t payloadType, std::uint32_t clockRate);

  // Draws the SSRC, the initial sequence number (low 16 bits of a draw) and
  // the initial timestamp, in that order, and restarts the sequence there.
  void initialize(const RandomSource& random);
  void initialize();  // from the system's cryptographic source

  // A writer that fixes the SSRC and payload type (a negotiated track) has
  // its packets carry those instead of the drawn SSRC and the payload type
  // given at construction. The sequence and timestamps are left as they are.
  void adopt(const StreamIdentity& identity);

  // Gives the packets of one media unit, in order, the stream's SSRC and
  // payload type, the next sequence numbers and the one timestamp of
  // `timeNs`; version 2, markers and payloads are left as they are. A unit
  // at the same time as the previous one is stamped one tick after it, so
  // receivers keep the two apart.
  void stamp(std::span<Packet> unit, std::int64_t timeNs);

  std::uint8_t payloadType() const { return payloadType_; }
  std::uint32_t clockRate() const { return clockRate_; }
  std::uint32_t ssrc() const { return ssrc_; }
  std::uint16_t initialSequenceNumber() const { return initialSequence_; }
  std::uint16_t nextSequenceNumber() const { return nextSequence_; }
  // Makes `next` the next sequence number: packets that were stamped but
  // never sent give their numbers back, so the wire shows no gap for them.
  void continueAt(std::uint16_t next) { nextSequence_ = next; }
  std::uint32_t initialTimestamp() const { return initialTimestamp_; }

 private:
  std::uint8_t payloadType_;
  const std::uint32_t clockRate_;
  std::uint32_t ssrc_ = 0;
  std::uint16_t initialSequence_ = 0;
  std::uint16_t nextSequence_ = 0;
  std::uint32_t initialTimestamp_ = 0;
  // The previous unit's timestamp, as computed and as sent.
  bool haveLast_ = false;
  std::uint32_t lastComputed_ = 0;
  std::uint32_t lastTimestamp_ = 0;
};

}  // namespace rtp
