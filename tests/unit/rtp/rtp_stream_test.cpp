/*
 * Checks how a stream turns bare payloads into numbered, timed RTP packets. initialize draws the
 * SSRC, the first sequence number and the first timestamp; stamp then writes them into each unit
 * and advances. The next sequence number and the time of the previous unit carry over between
 * calls, so the order of the stamp calls decides the results.
 */
#include "rtp/rtp_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kSsrc = 0x11223344;
constexpr std::uint16_t kInitialSeq = 0xFFFE;  // wraps within the first unit
constexpr std::uint32_t kInitialTs = 1000;

rtp::Stream newStream(std::uint8_t payloadType = 96, std::uint32_t clockRate = 90000) {
  rtp::Stream s(payloadType, clockRate);
  // Consumed in the order SSRC, sequence, timestamp. The sequence number has 16 bits, so the
  // 0xABCD in the upper half of the second draw must be dropped.
  std::uint32_t draws[] = {kSsrc, 0xABCD0000u | kInitialSeq, kInitialTs};
  int i = 0;
  // The generator refers to locals and has three values to give, so initialize must not keep it or
  // call it a fourth time.
  s.initialize([&] { return draws[i++]; });
  return s;
}

// A unit of `n` packets as a payloader leaves them: payload and marker only.
std::vector<rtp::Packet> unit(std::size_t n) {
  // n must be at least 1, since back() on an empty vector is undefined.
  std::vector<rtp::Packet> packets(n);
  packets.back().marker = true;
  return packets;
}

// Each call also takes one sequence number from the stream.
std::uint32_t stampOne(rtp::Stream& s, std::int64_t timeNs) {
  auto packets = unit(1);
  s.stamp(packets, timeNs);
  return packets.front().timestamp;
}

TEST(RtpStream, StampsTheHeaderAndLeavesMarkersAndPayloads) {
  auto s = newStream();
  auto packets = unit(3);
  packets[0].payload = base::SharedBytes(base::Buffer{1, 2, 3});
  s.stamp(packets, 0);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].version, 2);
    EXPECT_EQ(packets[i].payloadType, 96);
    EXPECT_EQ(packets[i].ssrc, kSsrc);
    EXPECT_EQ(packets[i].timestamp, kInitialTs);
    EXPECT_EQ(packets[i].sequenceNumber, static_cast<std::uint16_t>(kInitialSeq + i));  // 0xFFFE, 0xFFFF, 0
    EXPECT_EQ(packets[i].marker, i == 2);
  }
  EXPECT_EQ(packets[0].payload.size(), 3u);
  // 0xFFFE, 0xFFFF and 0 are used up, so the count has wrapped and goes on at 1.
  EXPECT_EQ(s.nextSequenceNumber(), 1);
  s.stamp(std::span<rtp::Packet>(), 40'000'000);  // an empty unit takes nothing
  EXPECT_EQ(s.nextSequenceNumber(), 1);
  // Time 0 again follows the unit at time 0, hence one tick more. Had the empty unit at 40 ms
  // counted as the previous one, the result would be plain kInitialTs.
  EXPECT_EQ(stampOne(s, 0), kInitialTs + 1);  // and is no previous unit either
}

TEST(RtpStream, TimestampRule) {
  // Elapsed time becomes clock ticks, truncated, plus the initial value modulo 2^32: 23,219,955 ns
  // at 48000 is 1114.56 ticks, so 1114. Exact integer arithmetic would give 90090 for 1.001 s, so
  // the expected 90089 pins the rounding as well. In the long case, nanoseconds times 90000 is
  // about 3.9e20, more than 64 bits hold.
  struct Case {
    std::string name;
    std::int64_t timeNs;
    std::uint32_t clockRate, initial, expected;
  } cases[] = {
      {"zero", 0, 90000, 1000, 1000},
      {"1.001 s is just under 90090 ticks", 1'001'000'000, 90000, 1000, 1000 + 90089},
      {"one frame at 30 fps", 33'000'000, 90000, 0, 2970},
      {"1/3 s truncates", 333'333'333, 90000, 0, 29999},
      {"whole seconds", 10'000'000'000, 90000, 5, 900005},
      {"wraps past 2^32", 1'000'000'000, 90000, 0xFFFFFF00u, 90000 - 256},
      {"long stream", 4'294'967'000'000'000, 90000, 0, static_cast<std::uint32_t>(4'294'967LL * 90000)},
      {"48 kHz: one 20 ms frame", 20'000'000, 48000, 0, 960},
      {"48 kHz: an AAC frame at 44.1 kHz", 23'219'955, 48000, 7, 7 + 1114},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rtp::rtpTimestamp(c.timeNs, c.clockRate, c.initial), c.expected);
  }
  // The same rule seen through stamp, with the stream's own clock rate and initial timestamp.
  auto s = newStream();
  EXPECT_EQ(stampOne(s, 1'001'000'000), kInitialTs + 90089);
  auto audio = newStream(111, 48000);
  EXPECT_EQ(stampOne(audio, 1'000'000'000), kInitialTs + 48000);
}

TEST(RtpStream, UnitsAtOneTimeStayApartByOneTick) {
  auto s = newStream();
  auto stamp = [&](std::int64_t ms) { return stampOne(s, ms * 1'000'000); };
  EXPECT_EQ(stamp(0), kInitialTs);
  EXPECT_EQ(stamp(0), kInitialTs + 1);  // a burst stamped with one millisecond
  EXPECT_EQ(stamp(0), kInitialTs + 2);
  // 100 ms at 90 ticks each is 9000. The two ticks added during the burst are not carried forward,
  // so they cause no lasting drift.
  EXPECT_EQ(stamp(100), kInitialTs + 9000);  // the next distinct time is used as it is
  // 40 ms gives 3600, below the timestamp before it; only an equal time is moved on by a tick.
  EXPECT_EQ(stamp(40), kInitialTs + 3600);   // going back in time is left alone
}

TEST(RtpStream, ContinueAtGivesBackUnsentNumbers) {
  auto s = newStream();
  auto packets = unit(5);
  s.stamp(packets, 0);
  // Takes the number to use next, not the last one sent. The five packets got 0xFFFE to 2; the
  // second has 0xFFFF, so the stream goes on at 0. Without this step, a receiver would see the
  // three unsent numbers as lost packets.
  s.continueAt(static_cast<std::uint16_t>(packets[1].sequenceNumber + 1));  // only two were sent
  auto next = unit(1);
  s.stamp(next, 33'000'000);
  EXPECT_EQ(next.front().sequenceNumber, static_cast<std::uint16_t>(kInitialSeq + 2));
}

TEST(RtpStream, AdoptsTheIdentityOfTheWriter) {
  auto s = newStream(100);
  // Replaces the drawn SSRC and the payload type 100 given at construction; it comes after
  // initialize, which would otherwise draw a new SSRC over it.
  s.adopt(rtp::StreamIdentity{0xCAFEF00D, 96});
  auto packets = unit(2);
  s.stamp(packets, 0);
  for (const auto& p : packets) {
    EXPECT_EQ(p.ssrc, 0xCAFEF00Du);
    EXPECT_EQ(p.payloadType, 96);
  }
  // The sequence and the clock are the stream's own.
  EXPECT_EQ(packets[0].sequenceNumber, kInitialSeq);
  EXPECT_EQ(packets[0].timestamp, kInitialTs);
}

TEST(RtpStream, InitializeDrawsSsrcSequenceAndTimestampFromTheCryptoSource) {
  rtp::Stream a(96, 90000), b(96, 90000);
  a.initialize();
  b.initialize();
  // Nothing has been stamped yet, so the next number is still the initial one.
  EXPECT_EQ(a.nextSequenceNumber(), a.initialSequenceNumber());
  // Three independent 32-bit draws colliding all at once is not a realistic outcome.
  EXPECT_FALSE(a.ssrc() == b.ssrc() && a.initialSequenceNumber() == b.initialSequenceNumber() &&
               a.initialTimestamp() == b.initialTimestamp());
  // The payload type and the clock rate come from the constructor, and initialize leaves them
  // alone.
  EXPECT_EQ(a.payloadType(), 96);
  EXPECT_EQ(a.clockRate(), 90000u);
}

}  // namespace
