/*
 * Checks how sent RTP packets are kept and sent again on request, and how a byte budget limits
 * that. sent() adds a packet to the history and earns credit; request() then answers with the
 * packet or with the reason for refusing it. Packets are built from their sequence number alone,
 * so a test can rebuild the expected one instead of storing it. Time is passed in with each call
 * and moves only where a test adds to it.
 */
#include "rtp/retransmitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const base::TimePoint kNow = base::TimePoint() + std::chrono::hours(1);
// Both values differ from the SSRC and payload type that packet() sets, so an answer on the wrong
// stream shows up.
constexpr rtp::RtxStream kRtx{0xCAFE0001, 97};

// The default payload of 988 bytes and the 12-byte header make 1000 bytes on the wire, which keeps
// the budget sums below round.
rtp::Packet packet(std::uint16_t seq, std::size_t payloadBytes = 988) {
  rtp::Packet p;
  p.sequenceNumber = seq;
  p.payloadType = 96;
  p.ssrc = 0x1234;
  p.timestamp = 90000u + seq;
  p.marker = seq % 3 == 0;
  base::Buffer bytes(payloadBytes);
  // The cast keeps the low byte: the payload of 0xABCD begins CD, CE, CF.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seq + i);
  p.payload = base::SharedBytes(std::move(bytes));
  return p;
}

TEST(RtxPacket, CarriesTheOriginalSequenceNumberBeforeThePayload) {
  const rtp::Packet original = packet(0xABCD, 5);
  const rtp::Packet rtx = rtp::rtxPacket(original, kRtx, 0xFFFF);
  EXPECT_EQ(rtx.ssrc, kRtx.ssrc);
  EXPECT_EQ(rtx.payloadType, kRtx.payloadType);
  EXPECT_EQ(rtx.sequenceNumber, 0xFFFF);
  EXPECT_EQ(rtx.timestamp, original.timestamp);
  EXPECT_EQ(rtx.marker, original.marker);
  const auto wire = rtx.marshal();
  // Twelve bytes of header, two for the original sequence number and five of payload. The first CD
  // expected below ends that number, the second starts the payload.
  ASSERT_EQ(wire.size(), 12u + 2 + 5);
  EXPECT_EQ(std::vector<std::uint8_t>(wire.begin() + 12, wire.end()),
            (std::vector<std::uint8_t>{0xAB, 0xCD, 0xCD, 0xCE, 0xCF, 0xD0, 0xD1}));
}

TEST(Retransmitter, AnswersOnTheRtxStreamOrTheMediaStream) {
  struct Case {
    std::string name;
    std::optional<rtp::RtxStream> rtx;
  };
  for (const auto& c : std::vector<Case>{{"rtx", kRtx}, {"generic NACK", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    rtp::Retransmitter r({}, 0xFFFE);
    r.setRtx(c.rtx);
    // Ten packets are 10,000 bytes, and the two RTX answers of 1002 bytes come to about a fifth of
    // that, which the default share has to cover.
    for (std::uint16_t s = 100; s < 110; ++s) r.sent(packet(s), kNow);
    std::vector<std::uint16_t> rtxSeqs;
    for (std::uint16_t s : {101, 105}) {
      auto answer = r.request(s, kNow);
      ASSERT_EQ(answer.outcome, rtp::RetransmitOutcome::Resent);
      const rtp::Packet original = packet(s);
      if (c.rtx) {
        EXPECT_EQ(answer.packet.marshal(), rtp::rtxPacket(original, kRtx, answer.packet.sequenceNumber).marshal());
        rtxSeqs.push_back(answer.packet.sequenceNumber);
      } else {
        EXPECT_EQ(answer.packet.marshal(), original.marshal());
      }
    }
    if (c.rtx) {
      // The RTX stream counts its own packets from the constructor's start value, whatever the
      // originals' numbers: 101 goes out as 0xFFFE and 105 as 0xFFFF.
      EXPECT_EQ(rtxSeqs, (std::vector<std::uint16_t>{0xFFFE, 0xFFFF}));  // its own numbers
    }
    // 99 was never sent and 110 not yet. 105 was answered a moment ago, but two seconds later it
    // is too old for the default history.
    EXPECT_EQ(r.request(99, kNow).outcome, rtp::RetransmitOutcome::NotHeld);
    EXPECT_EQ(r.request(110, kNow).outcome, rtp::RetransmitOutcome::NotHeld);
    EXPECT_EQ(r.request(105, kNow + std::chrono::seconds(2)).outcome, rtp::RetransmitOutcome::NotHeld);
  }
}

TEST(Retransmitter, AFloodGetsNoMoreThanTheShareOfWhatWasSent) {
  struct Case {
    unsigned percent;
    std::size_t payload;
    bool rtx;
  };
  for (const auto& c : std::vector<Case>{{25, 988, true}, {25, 1188, false}, {10, 500, true}, {0, 988, true}}) {
    SCOPED_TRACE(testing::Message() << c.percent << " % of " << c.payload << (c.rtx ? " rtx" : " generic"));
    rtp::Retransmitter r({{std::chrono::seconds(1), 1 << 22, 4096}, c.percent}, 0);
    if (c.rtx) r.setRtx(kRtx);
    std::uint64_t sentBytes = 0, resentBytes = 0, refused = 0;
    std::uint16_t seq = 0;
    // Each packet sent is followed by NACKs for every packet held.
    for (int round = 0; round < 200; ++round) {
      const rtp::Packet p = packet(seq++, c.payload);
      r.sent(p, kNow);
      sentBytes += p.marshalSize();
      for (std::uint16_t s = 0; s != seq; ++s) {
        auto answer = r.request(s, kNow);
        if (answer.outcome == rtp::RetransmitOutcome::Resent) resentBytes += answer.packet.marshalSize();
        if (answer.outcome == rtp::RetransmitOutcome::OverBudget) ++refused;
        // All 200 packets fit in the history and the clock stands still, so a refusal can only
        // come from the budget.
        EXPECT_NE(answer.outcome, rtp::RetransmitOutcome::NotHeld);
      }
      // Checked after every round, so the share may not be overdrawn even for a moment.
      // Multiplying both sides avoids rounding. At 25 %, four 1000-byte packets allow 1000 bytes,
      // too few for one RTX packet of 1002; the fifth makes it 1250.
      ASSERT_LE(resentBytes * 100, sentBytes * c.percent);
    }
    EXPECT_GT(refused, 0u);
    // The budget is used, not just kept: within one packet of the share.
    if (c.percent > 0) {
      // The slack is two packets at RTX size, payload plus 12 plus 2. For 988 bytes at 25 %,
      // 200,000 bytes sent allow 50,000, and at least 47,996 must have been used.
      EXPECT_GE((resentBytes + 2 * (c.payload + 14)) * 100, sentBytes * c.percent);
    }
  }
}

TEST(Retransmitter, SavedCreditIsCappedByTheHistory) {
  // 1000 packets sent without a request: the credit saved is a quarter of what
  // the history holds (10 packets), not of everything sent.
  rtp::Retransmitter r({{std::chrono::seconds(1), 1 << 22, 10}, 25}, 0);
  // The ten packets held are 10,000 bytes, so the credit stops at 2500: enough for two of 1000 but
  // not three. Uncapped, it would be 250,000 and all ten requests would pass.
  for (std::uint16_t s = 0; s < 1000; ++s) r.sent(packet(s), kNow);
  int resent = 0;
  for (int i = 0; i < 10; ++i) {
    if (r.request(static_cast<std::uint16_t>(990 + i), kNow).outcome == rtp::RetransmitOutcome::Resent) ++resent;
  }
  EXPECT_EQ(resent, 2);  // 25 % of 10 packets' bytes
}

TEST(Retransmitter, WhenTheBudgetRunsShortPacketsBeforeTheLatestKeyFrameGoFirst) {
  // 32 packets, key frames starting at 0xFFFC and 0x0004; 50 % of what is
  // held may be sent again, so the first half of that (8 packets) goes to
  // whatever is asked for, and the rest only to the key frame and after.
  rtp::Retransmitter r({{std::chrono::seconds(1), 1 << 22, 4096}, 50}, 0);
  // The loop runs through the wrap from 0xFFFF to 0, so it has to end on != and not on <. It also
  // means that "before the key frame" cannot be a plain comparison: 0xFFF0 comes before 0x0004.
  for (std::uint16_t s = 0xFFF0; s != 0x0010; ++s) {
    rtp::Packet p = packet(s);
    p.keyFrameStart = s == 0xFFFC || s == 0x0004;
    r.sent(p, kNow);
  }
  std::vector<rtp::RetransmitOutcome> before, after;
  // Credit is 16,000 bytes, half of the 32,000 held. Eight packets bring it down to the reserved
  // 8000, and the other twelve are refused. 0xFFFC to 0x0003 are refused too, though they follow a
  // key frame, because only the latest one counts.
  for (std::uint16_t s = 0xFFF0; s != 0x0004; ++s) before.push_back(r.request(s, kNow).outcome);
  // Eight packets need exactly the 8000 bytes left, so this also shows that the refusals above
  // cost no credit.
  for (std::uint16_t s = 0x0004; s != 0x000C; ++s) after.push_back(r.request(s, kNow).outcome);
  using O = rtp::RetransmitOutcome;
  EXPECT_EQ(before, (std::vector<O>{O::Resent, O::Resent, O::Resent, O::Resent, O::Resent, O::Resent, O::Resent,
                                    O::Resent, O::BeforeKeyFrame, O::BeforeKeyFrame, O::BeforeKeyFrame,
                                    O::BeforeKeyFrame, O::BeforeKeyFrame, O::BeforeKeyFrame, O::BeforeKeyFrame,
                                    O::BeforeKeyFrame, O::BeforeKeyFrame, O::BeforeKeyFrame, O::BeforeKeyFrame,
                                    O::BeforeKeyFrame}));
  EXPECT_EQ(after, std::vector<O>(8, O::Resent));  // the half kept for them

  // Once the key frame has left the history, what is held is all after it.
  rtp::Retransmitter small({{std::chrono::seconds(1), 1 << 22, 4}, 100}, 0);
  for (std::uint16_t s = 0; s < 10; ++s) {
    rtp::Packet p = packet(s);
    // After packets 0 to 9 a history of four holds 6 to 9, so key frame 2 is gone and 6 is the
    // oldest that can be asked for.
    p.keyFrameStart = s == 2;
    small.sent(p, kNow);
  }
  EXPECT_EQ(small.request(6, kNow).outcome, rtp::RetransmitOutcome::Resent);
}

}  // namespace
