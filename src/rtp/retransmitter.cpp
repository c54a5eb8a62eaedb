/*
 * Lets the packets a stream sends earn credit and the requests for lost ones spend it. A sent
 * packet enters the history first, then adds its size times the percentage to the credit, up to a
 * cap set by what the history holds. A request looks its packet up in that history, weighs the
 * cost against the credit, and gets back a copy, rewrapped when an RTX stream is set.
 */
#include "rtp/retransmitter.h"

#include <algorithm>

namespace rtp {

Packet rtxPacket(const Packet& original, const RtxStream& rtx, std::uint16_t sequenceNumber) {
  Packet out = original;
  out.padding = false;  // our streams never pad; the bit would describe the original payload
  out.ssrc = rtx.ssrc;
  out.payloadType = rtx.payloadType;
  out.sequenceNumber = sequenceNumber;
  base::Buffer payload;
  payload.reserve(original.payload.size() + 2);
  // High byte first: an original number of 0x1234 puts 0x12, 0x34 ahead of the media bytes.
  payload.push_back(static_cast<std::uint8_t>(original.sequenceNumber >> 8));
  payload.push_back(static_cast<std::uint8_t>(original.sequenceNumber & 0xFF));
  payload.insert(payload.end(), original.payload.data(), original.payload.data() + original.payload.size());
  out.payload = base::SharedBytes(std::move(payload));
  return out;
}

Retransmitter::Retransmitter(RetransmitOptions options, std::uint16_t firstRtxSequence)
    : percent_(std::min(options.budgetPercent, 100u)), history_(options.history), nextRtxSequence_(firstRtxSequence) {}

void Retransmitter::sent(const Packet& packet, base::TimePoint now) {
  history_.record(packet, now);
  if (packet.keyFrameStart) keyFrameStart_ = packet.sequenceNumber;
  // Read after record(), so a history that call emptied makes the cap, and then the credit, 0.
  const std::uint64_t cap = static_cast<std::uint64_t>(history_.bytes()) * percent_;
  // At 25 %, a 1200-byte packet earns 30000, enough to resend 300 bytes.
  credit_ = std::min(credit_ + static_cast<std::uint64_t>(packet.marshalSize()) * percent_, cap);
}

Retransmitter::Answer Retransmitter::request(std::uint16_t sequenceNumber, base::TimePoint now) {
  const Packet* held = history_.find(sequenceNumber, now);
  if (held == nullptr) return {};
  const std::uint64_t cost = (static_cast<std::uint64_t>(held->marshalSize()) + (rtx_ ? 2 : 0)) * 100;
  if (cost > credit_) return {RetransmitOutcome::OverBudget, {}};
  // Both in the one run the history holds, so their difference is exact.
  const bool beforeKeyFrame = keyFrameStart_ && history_.find(*keyFrameStart_, now) != nullptr &&
                              static_cast<std::int16_t>(sequenceNumber - *keyFrameStart_) < 0;
  const std::uint64_t cap = static_cast<std::uint64_t>(history_.bytes()) * percent_;
  // The subtraction cannot wrap: a cost above the credit has already returned.
  if (beforeKeyFrame && credit_ - cost < cap / 2) return {RetransmitOutcome::BeforeKeyFrame, {}};
  credit_ -= cost;
  if (!rtx_) return {RetransmitOutcome::Resent, *held};
  return {RetransmitOutcome::Resent, rtxPacket(*held, *rtx_, nextRtxSequence_++)};
}

}  // namespace rtp
