// Opus frames as RTP packets (RFC 7587).

#include "audio/opus_rtp.h"

#include <gtest/gtest.h>

#include <vector>

namespace audio {
namespace {

constexpr std::int64_t kMs = 1'000'000;

rtp::Stream stream(std::uint32_t initialTimestamp) {
  rtp::Stream s(kOpusPayloadType, kOpusClockRate);
  std::vector<std::uint32_t> draws = {0x11223344, 0xFFF0, initialTimestamp};
  std::size_t next = 0;
  s.initialize([&] { return draws[next++]; });
  return s;
}

OpusFrame frame(std::int64_t timeNs) {
  OpusFrame f;
  f.packet = base::SharedBytes(base::Buffer{0xFC, 0x01, 0x02});
  f.timeNs = timeNs;
  return f;
}

TEST(OpusRtp, HeaderOfEachFrame) {
  struct Case {
    const char* name;
    std::int64_t timeNs;
    std::uint32_t ticks;  // after the initial timestamp, modulo 2^32
  };
  const std::vector<Case> cases = {
      {"stream start", 0, 0},
      {"one frame on", 20 * kMs, 960},
      {"before the start (the encoder's look-ahead)", -6'500'000, static_cast<std::uint32_t>(-312)},
      {"a millisecond is 48 ticks", 1'001 * kMs, 48'048},
      {"three hours on", 3LL * 3600 * 1000 * kMs, 518'400'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = stream(1000);
    const OpusFrame f = frame(c.timeNs);
    const rtp::Packet p = opusRtpPacket(s, f);
    EXPECT_EQ(p.version, 2);
    EXPECT_EQ(p.payloadType, 111);
    EXPECT_FALSE(p.marker);
    EXPECT_EQ(p.ssrc, 0x11223344u);
    EXPECT_EQ(p.sequenceNumber, 0xFFF0);
    EXPECT_EQ(p.timestamp, 1000u + c.ticks);
    EXPECT_EQ(p.payload.data(), f.packet.data()) << "the Opus bytes themselves, not a copy";
    EXPECT_EQ(p.payload.size(), 3u);
    EXPECT_TRUE(p.csrc.empty());
    EXPECT_FALSE(p.extension);
  }
}

// Frames 20 ms apart, as the transcoder makes them (they start at minus the
// look-ahead): every step is exactly 960 ticks and one sequence number,
// across the sequence wrap and the timestamp wrap.
TEST(OpusRtp, ConsecutiveFramesStepBy960) {
  auto s = stream(0xFFFF0000);
  rtp::Packet prev = opusRtpPacket(s, frame(-6'500'000));
  for (int k = 1; k < 200'000; ++k) {
    rtp::Packet p = opusRtpPacket(s, frame(k * 20 * kMs - 6'500'000));
    ASSERT_EQ(static_cast<std::uint32_t>(p.timestamp - prev.timestamp), 960u) << "frame " << k;
    ASSERT_EQ(static_cast<std::uint16_t>(p.sequenceNumber - prev.sequenceNumber), 1) << "frame " << k;
    prev = p;
  }
}

}  // namespace
}  // namespace audio
