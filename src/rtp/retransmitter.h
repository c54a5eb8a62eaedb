#pragma once
// Answers a receiver's requests for lost packets (RTCP generic NACK, RFC
// 4585) from the stream's send history: as RTX packets (RFC 4588) when the
// answer negotiated an RTX stream, otherwise as the packets themselves on
// the media stream. What retransmission may add is bounded by a share of the
// bytes the stream sends, so a flood of NACKs cannot multiply the send rate.
// Not thread-safe: the owner serialises sent() and request().

#include <cstdint>
#include <optional>

#include "rtp/send_history.h"

namespace rtp {

struct RetransmitOptions {
  SendHistoryLimits history;
  // Retransmissions may add at most this share of the bytes sent, and at
  // once at most this share of the bytes the history holds. 25 %: five
  // times the losses of a bad Wi-Fi link (5 %), enough for a burst that takes
  // a key frame's worth of packets, and a hostile viewer adds no more than a
  // quarter to what the meeting receives.
  unsigned budgetPercent = 25;
};

// An RTX stream as the answer negotiated it.
struct RtxStream {
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
};

enum class RetransmitOutcome {
  Resent,
  NotHeld,     // never sent, or no longer in the history
  OverBudget,  // held, but retransmission has used its share
  // Held, but a key frame was sent after it and less than half the budget
  // is left: the receiver can decode from the key frame, so what is left
  // goes to its losses. (With budget to spare it is sent: some receivers
  // wait for every packet in order.)
  BeforeKeyFrame,
};

// RFC 4588: the original sequence number before the payload, on the RTX
// stream's SSRC, payload type and sequence number; the rest as it was.
Packet rtxPacket(const Packet& original, const RtxStream& rtx, std::uint16_t sequenceNumber);

class Retransmitter {
 public:
  Retransmitter(RetransmitOptions options, std::uint16_t firstRtxSequence);

  // The stream sent `packet` at `now`.
  void sent(const Packet& packet, base::TimePoint now);
  // The RTX stream in force, or none: retransmissions then repeat the packet.
  void setRtx(std::optional<RtxStream> rtx) { rtx_ = rtx; }
  const std::optional<RtxStream>& rtx() const { return rtx_; }

  struct Answer {
    RetransmitOutcome outcome = RetransmitOutcome::NotHeld;
    Packet packet;  // to send when Resent
  };
  // A receiver asked for `sequenceNumber` again.
  Answer request(std::uint16_t sequenceNumber, base::TimePoint now);

  const SendHistory& history() const { return history_; }

 private:
  const unsigned percent_;
  SendHistory history_;
  std::optional<RtxStream> rtx_;
  std::uint16_t nextRtxSequence_;
  std::optional<std::uint16_t> keyFrameStart_;  // the newest sent
  // Bytes retransmission may still send, times 100 (whole numbers at any share).
  std::uint64_t credit_ = 0;
};

}  // namespace rtp
