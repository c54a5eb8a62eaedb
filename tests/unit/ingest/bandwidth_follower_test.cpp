// The follower between the viewers' reports and the session: a 640x360
// 30 fps feed of about 1 Mbit/s, one unit every 33 ms, a key frame each
// second, with reports coming in as the conference client's threads give them.

#include "ingest/bandwidth_follower.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kind = ingest::FollowStep::Kind;

constexpr std::size_t kUnitBytes = 1'000'000 / 8 / 30;

struct Seen {
  double atS;
  ingest::FollowStep step;
};

// `seconds` of feed from `from`; `remb(t)` each 100 ms (0: none).
std::vector<Seen> feed(ingest::BandwidthFollower& f, double from, double seconds,
                       const std::function<std::int64_t(double)>& remb) {
  std::vector<Seen> seen;
  const int first = static_cast<int>(from * 30), last = static_cast<int>((from + seconds) * 30);
  for (int i = first; i < last; ++i) {
    const double t = i / 30.0;
    if (i % 3 == 0)
      if (auto r = remb(t); r != 0) f.feedback({r, std::nullopt});
    const auto now = base::TimePoint{} + std::chrono::milliseconds(i * 1000 / 30);
    auto step = f.onAccessUnit(now, std::int64_t{i} * 1'000'000'000 / 30, kUnitBytes, i % 30 == 0, {640, 360});
    if (step.kind != Kind::None) seen.push_back({t, step});
  }
  return seen;
}

TEST(BandwidthFollower, ANarrowPathIsFollowedFromTheMeasuredFeedAndLeftAtAKeyFrame) {
  ingest::BandwidthFollower f({}, true);
  auto seen = feed(f, 0, 6, [](double) { return 500'000; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].step.kind, Kind::Narrow);
  // The feed's rate is known after its first 2 s window; narrow for 2 s more.
  EXPECT_NEAR(seen[0].atS, 4.0, 0.1);
  // 85 % of the estimate, and 60 % of that while the path drains (1.5 s).
  EXPECT_EQ(seen[0].step.target, (video::EncodeTarget{255'000, 640, 360}));
  EXPECT_EQ(seen[0].step.why, "the meeting's estimate 500 kbit/s stayed below the feed's 1000 kbit/s");
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].step.kind, Kind::Retarget);
  EXPECT_NEAR(seen[1].atS, 5.5, 0.1);
  EXPECT_EQ(seen[1].step.target, (video::EncodeTarget{425'000, 640, 360}));
  EXPECT_TRUE(f.narrow());
  EXPECT_EQ(f.estimate(), 500'000);
  EXPECT_EQ(f.feedBps(), 999'840);  // 4,166 bytes a unit

  seen = feed(f, 6, 14, [](double) { return 3'000'000; });
  ASSERT_EQ(seen.back().step.kind, Kind::Wide);
  EXPECT_NEAR(seen.back().atS, 14.0, 0.01);  // wide for 8 s from 6 s, and a key frame there
  EXPECT_EQ(f.target(), video::EncodeTarget{});
}

TEST(BandwidthFollower, LossReportsAloneNarrowThePath) {
  ingest::BandwidthFollower f({}, true);
  std::vector<Seen> seen;
  for (int s = 0; s < 8 && seen.empty(); ++s) {
    f.feedback({std::nullopt, 0.4});  // a policer dropping 40 %
    auto step = feed(f, s, 1, [](double) { return 0; });
    seen.insert(seen.end(), step.begin(), step.end());
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].step.kind, Kind::Narrow);
  EXPECT_LT(seen[0].step.target.bitrateBps, 700'000);
}

TEST(BandwidthFollower, LossesAreLossesOfWhatWasSentNotOfTheFeed) {
  // The session hands on 500 kbit/s (a re-encoded stretch) of a 1 Mbit/s
  // feed; half of it is lost: what got through is 250 kbit/s, less what
  // retransmission may have recovered (10 %).
  ingest::BandwidthFollower f({}, true);
  std::uint64_t sent = 0;
  for (int i = 0; i < 150; ++i) {
    if (i % 15 == 0 && i >= 60) f.feedback({std::nullopt, 0.5});
    sent += 500'000 / 8 / 30;
    const auto now = base::TimePoint{} + std::chrono::milliseconds(i * 1000 / 30);
    f.onAccessUnit(now, std::int64_t{i} * 1'000'000'000 / 30, kUnitBytes, i % 30 == 0, {640, 360}, sent);
  }
  ASSERT_TRUE(f.estimate());
  EXPECT_NEAR(static_cast<double>(*f.estimate()), 200'000, 10'000);
}

TEST(BandwidthFollower, UnderNeverItOnlyWarnsAndAtMostOnceAMinute) {
  ingest::BandwidthFollower f({}, false);
  auto seen = feed(f, 0, 130, [](double) { return 600'000; });
  ASSERT_EQ(seen.size(), 3u);  // at 4 s, 64 s, 124 s
  EXPECT_NEAR(seen[0].atS, 4.0, 0.1);
  EXPECT_NEAR(seen[1].atS - seen[0].atS, 60.0, 0.1);
  for (const auto& s : seen) {
    EXPECT_EQ(s.step.kind, Kind::Warn);
    EXPECT_EQ(s.step.why,
              "the meeting's estimate 600 kbit/s is below the feed's 1000 kbit/s: viewers will lose frames; lower the "
              "encoder's bitrate or allow re-encoding");
  }
  EXPECT_FALSE(f.narrow());
  // A wide path says nothing.
  ingest::BandwidthFollower wide({}, false);
  EXPECT_TRUE(feed(wide, 0, 30, [](double) { return 5'000'000; }).empty());
}

}  // namespace
