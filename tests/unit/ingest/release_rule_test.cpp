// The release rule on its own, without a task: what one tick releases.

#include "ingest/release_rule.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMs = 1'000'000;

rtp::Packet packet(std::uint16_t seq) {
  rtp::Packet p;
  p.sequenceNumber = seq;
  return p;
}

std::vector<std::uint16_t> seqs(const std::vector<rtp::Packet>& packets) {
  std::vector<std::uint16_t> out;
  for (const auto& p : packets) out.push_back(p.sequenceNumber);
  return out;
}

// One tick on one track.
std::vector<std::uint16_t> tick(ingest::ReleaseRule& rule) {
  std::vector<rtp::Packet> batch;
  rule.release({&batch, 1});
  return seqs(batch);
}

TEST(ReleaseRule, ReleasesTheOldestWhileTheNewestIsTheDelayLater) {
  struct Case {
    std::string name;
    std::int64_t delay;
    std::vector<std::uint32_t> clocks;  // one packet each, seq = index
    std::vector<std::uint16_t> released;
  } cases[] = {
      {"nothing held", 150 * kMs, {}, {}},
      {"one packet is the newest", 0, {0}, {}},
      {"149 ms of span holds all", 150 * kMs, {0, 13'499}, {}},
      {"150 ms releases the oldest", 150 * kMs, {0, 13'500}, {0}},
      {"a unit leaves whole", 150 * kMs, {0, 0, 0, 13'500}, {0, 1, 2}},
      {"the rule stops at the first not due", 150 * kMs, {0, 3'000, 13'500}, {0}},
      {"a wrap of the clock changes nothing", 150 * kMs, {0xFFFFF000u, 13'500 - 0x1000}, {0}},
      {"a backwards jump releases all but the newest", 150 * kMs, {90'000, 93'000, 0}, {0, 1}},
      {"delay 0: all but the newest", 0, {0, 0, 0}, {0, 1}},
      {"a negative delay too", -5 * kMs, {7, 7}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ingest::ReleaseRule rule(c.delay);
    for (std::size_t i = 0; i < c.clocks.size(); ++i) rule.add(packet(static_cast<std::uint16_t>(i)), c.clocks[i]);
    EXPECT_EQ(rule.releasable(), !c.released.empty());
    EXPECT_EQ(tick(rule), c.released);
    EXPECT_FALSE(rule.releasable());
    EXPECT_EQ(rule.held(), c.clocks.size() - c.released.size());
  }
}

TEST(ReleaseRule, TwoTracksOnOneMediaClockArePacedTogether) {
  // Video at 30 fps (3000 ticks) and audio every 20 ms (1800 ticks) on the
  // same clock, in arrival order; video seq 100+, audio seq 200+.
  ingest::ReleaseRule rule(50 * kMs);
  rule.add(packet(100), 0, 0);
  rule.add(packet(200), 0, 1);
  rule.add(packet(201), 1'800, 1);
  rule.add(packet(101), 3'000, 0);
  rule.add(packet(202), 3'600, 1);
  std::array<std::vector<rtp::Packet>, 2> batches;
  rule.release(batches);  // the newest, audio at 40 ms, is not 50 ms after anything
  EXPECT_TRUE(batches[0].empty());
  EXPECT_TRUE(batches[1].empty());
  rule.add(packet(102), 6'000, 0);  // 66.7 ms: what is 50 ms older leaves, of either track
  rule.release(batches);
  EXPECT_EQ(seqs(batches[0]), (std::vector<std::uint16_t>{100}));
  EXPECT_EQ(seqs(batches[1]), (std::vector<std::uint16_t>{200}));
  EXPECT_EQ(rule.held(), 4u);
}

TEST(ReleaseRule, HeldPacketsAreBoundedWithOneWarning) {
  ingest::ReleaseRule rule(150 * kMs);
  testing::internal::CaptureStderr();
  const int n = static_cast<int>(ingest::kMaxHeldPackets) + 5;
  for (int i = 0; i < n; ++i) rule.add(packet(static_cast<std::uint16_t>(i)), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rule.held(), ingest::kMaxHeldPackets);
  EXPECT_NE(log.find("Jitter buffer over its bound (10 s, 20000 packets or 64 MiB), dropping the oldest"), std::string::npos);
  EXPECT_EQ(log.find("dropping", log.find("dropping") + 1), std::string::npos);  // once
}

// Large packets whose clock stands still: the count and the span stay far
// inside their bounds, the bytes do not.
TEST(ReleaseRule, HeldBytesAreBoundedToo) {
  ingest::ReleaseRule rule(150 * kMs);
  const auto big = std::make_shared<const base::Buffer>(1024 * 1024, 0x41);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i) {
    rtp::Packet p = packet(static_cast<std::uint16_t>(i));
    p.payload = base::SharedBytes(big, 0, big->size());
    rule.add(std::move(p), static_cast<std::uint32_t>(i));  // one tick apart
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LE(rule.heldBytes(), ingest::kMaxHeldBytes);
  EXPECT_EQ(rule.held(), ingest::kMaxHeldBytes / (big->size() + rtp::kFixedHeaderSize));
  EXPECT_NE(log.find("Jitter buffer over its bound (10 s, 20000 packets or 64 MiB), dropping the oldest"),
            std::string::npos);
  // What a release hands out leaves the count.
  rule.add(packet(999), 13'500 + 100);
  std::vector<rtp::Packet> batch;
  rule.release({&batch, 1});
  EXPECT_EQ(rule.held(), 1u);
  EXPECT_EQ(rule.heldBytes(), rtp::kFixedHeaderSize);
}

}  // namespace
