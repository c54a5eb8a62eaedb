// The bandwidth controller on scripted estimate sequences: a 640x360 30 fps
// feed of 1 Mbit/s, one access unit every 33 ms, a key frame every second.

#include "adapt/bandwidth_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using adapt::Mode;

constexpr std::int64_t kFeed = 1'000'000;

struct Switch {
  double atS;  // seconds into the run
  adapt::Decision decision;
};

// Runs `seconds` of feed; `rembAt(t)` gives the REMB each 100 ms (0: none).
std::vector<Switch> run(adapt::BandwidthController& c, double seconds, const std::function<std::int64_t(double)>& rembAt,
                        base::TimePoint start = {}) {
  std::vector<Switch> switches;
  Mode mode = c.decision().mode;
  for (int i = 0; i * 1.0 / 30 < seconds; ++i) {
    const double t = i / 30.0;
    if (i % 3 == 0)
      if (std::int64_t r = rembAt(t); r != 0) c.remb(r);
    auto step = c.onAccessUnit(start + std::chrono::milliseconds(i * 1000 / 30), i % 30 == 0);
    if (step.changed && step.decision.mode != mode) {
      switches.push_back({t, step.decision});
      mode = step.decision.mode;
    }
  }
  return switches;
}

adapt::BandwidthController controller() {
  adapt::BandwidthController c(adapt::ControllerOptions{}, {640, 360}, 30);
  c.feedBitrate(kFeed);
  return c;
}

TEST(BandwidthController, AWidePathStaysInPassThrough) {
  auto c = controller();
  EXPECT_TRUE(run(c, 30, [](double) { return 3 * kFeed; }).empty());
  EXPECT_EQ(c.decision().mode, Mode::PassThrough);
}

TEST(BandwidthController, ADipLongerThanTwoSecondsReencodesAtTheEstimateAndRecoveryWaitsEightSecondsAndAKeyFrame) {
  auto c = controller();
  // 600 kbit/s from 5 s to 15 s, then wide again.
  auto sw = run(c, 40, [](double t) { return t >= 5 && t < 15 ? 600'000 : 3 * kFeed; });
  ASSERT_EQ(sw.size(), 2u);
  EXPECT_NEAR(sw[0].atS, 7.0, 0.1);  // 2 s after the dip began
  EXPECT_EQ(sw[0].decision.mode, Mode::Reencode);
  EXPECT_EQ(sw[0].decision.targetBps, 306'000);  // 60 % of 85 % of the estimate while the path drains
  EXPECT_EQ(sw[0].decision.size, (adapt::PictureSize{640, 360}));
  // Wide again at 15 s: back at the first key frame 8 s later.
  EXPECT_EQ(sw[1].decision.mode, Mode::PassThrough);
  EXPECT_GE(sw[1].atS, 23.0);
  EXPECT_LE(sw[1].atS, 24.0);
  EXPECT_DOUBLE_EQ(sw[1].atS * 30, static_cast<int>(sw[1].atS * 30 + 0.5));  // on a unit
}

TEST(BandwidthController, ShortDipsAndAnEstimateWaveringAroundTheFeedDoNotFlap) {
  auto c = controller();
  // 1.5 s dips every 4 s: never long enough.
  EXPECT_TRUE(run(c, 40, [](double t) { return static_cast<int>(t * 10) % 40 < 15 ? 500'000 : 2 * kFeed; }).empty());
  // Once re-encoding, an estimate that comes back over the feed for 5 s at a
  // time (less than the 8 s hold) does not bring pass-through back.
  auto d = controller();
  auto sw = run(d, 60, [](double t) {
    if (t < 5) return std::int64_t{400'000};
    return static_cast<int>(t) % 10 < 5 ? 2 * kFeed : std::int64_t{400'000};
  });
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0].decision.mode, Mode::Reencode);
}

TEST(BandwidthController, BogusEstimatesAreClamped) {
  adapt::ControllerOptions o;
  {
    auto c = controller();
    auto sw = run(c, 5, [](double) { return std::int64_t{1}; });  // a REMB of (almost) nothing
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].decision.targetBps, o.minBps);
    EXPECT_EQ(sw[0].decision.size, (adapt::PictureSize{320, 180}));  // what the floor rate carries
  }
  {
    adapt::EstimateTracker t(o);
    t.remb(0);
    EXPECT_EQ(t.estimate(), o.minBps);
    t.remb(10'000'000'000);
    EXPECT_EQ(t.estimate(), o.maxBps);
    t.remb(-5);
    EXPECT_EQ(t.estimate(), o.minBps);
  }
}

TEST(BandwidthController, FewBitsPerPixelMakeThePictureSmaller) {
  struct Case {
    std::int64_t remb;
    adapt::PictureSize size;
  } cases[] = {
      {600'000, {640, 360}},  // 0.074 bits per pixel at 85 %
      {300'000, {480, 270}},  // 0.037 at full size: three quarters
      {150'000, {320, 180}},
  };
  for (const auto& k : cases) {
    auto c = controller();
    auto sw = run(c, 5, [&](double) { return k.remb; });
    ASSERT_EQ(sw.size(), 1u) << k.remb;
    EXPECT_EQ(sw[0].decision.size, k.size) << k.remb;
  }
}

TEST(BandwidthController, WhileReencodingTheTargetFollowsTheEstimateAtMostOnceASecond) {
  auto c = controller();
  base::TimePoint t0{};
  std::vector<std::int64_t> targets;
  for (int i = 0; i < 150; ++i) {  // 5 s at 500 kbit/s: re-encoding from 2 s
    c.remb(500'000);
    if (c.onAccessUnit(t0 + std::chrono::milliseconds(i * 33), false).changed) targets.push_back(c.decision().targetBps);
  }
  ASSERT_EQ(c.decision().mode, Mode::Reencode);
  // 60 % of the aim while the path drains, the whole 1.5 s later.
  EXPECT_EQ(targets, (std::vector<std::int64_t>{255'000, 425'000}));
  c.remb(520'000);  // within 10 %: kept
  EXPECT_FALSE(c.onAccessUnit(t0 + 6s, false).changed);
  c.remb(700'000);
  auto step = c.onAccessUnit(t0 + 6s + 100ms, false);
  ASSERT_TRUE(step.changed);
  EXPECT_EQ(step.decision.targetBps, 595'000);
  c.remb(300'000);  // too soon after the last change
  EXPECT_FALSE(c.onAccessUnit(t0 + 6s + 600ms, false).changed);
  EXPECT_TRUE(c.onAccessUnit(t0 + 7s + 200ms, false).changed);
}

TEST(BandwidthController, WhileTheEstimateRecoversTheTargetStopsAtTheFeedsBitrate) {
  auto c = controller();
  base::TimePoint t0{};
  for (int i = 0; i < 90; ++i) {
    c.remb(500'000);
    c.onAccessUnit(t0 + std::chrono::milliseconds(i * 33), false);
  }
  ASSERT_EQ(c.decision().mode, Mode::Reencode);
  c.remb(1'300'000);  // above the feed, not yet for long enough to forward it
  auto step = c.onAccessUnit(t0 + 5s, false);
  ASSERT_TRUE(step.changed);
  EXPECT_EQ(step.decision.mode, Mode::Reencode);
  EXPECT_EQ(step.decision.targetBps, kFeed);
}

TEST(BandwidthController, ReceiverReportsBoundTheEstimateByWhatGotThrough) {
  adapt::ControllerOptions o;
  adapt::EstimateTracker t(o);
  const base::TimePoint t0{};
  auto at = [&](double s) { return t0 + std::chrono::milliseconds(static_cast<int>(s * 1000)); };
  t.remb(2'000'000);
  struct Step {
    double atS;
    double lost;
    std::int64_t sending;
    std::optional<std::int64_t> estimate;
    const char* why;
  } steps[] = {
      {0.0, 0.20, 1'000'000, 2'000'000, "one lossy report may be a burst"},
      // What got through, less the 10 % retransmission may have recovered.
      {0.2, 0.20, 1'000'000, 700'000, "two in a row: what got through"},
      {0.4, 0.30, 1'000'000, 700'000, "the reports after a decrease still tell of the rate before it"},
      {2.4, 0.30, 800'000, 480'000, "two seconds later: again"},
      {2.6, 0.05, 560'000, 480'000, "some loss, nothing grew: random loss, held"},
      {3.6, 0.00, 560'000, 528'000, "no loss: a tenth a second"},
      {4.6, 0.00, 560'000, 580'800, ""},
      {4.8, 0.05, 600'000, 570'000, "loss right after growing: the path's edge"},
      {5.0, -1.0, 600'000, 570'000, "a nonsense fraction is ignored"},
  };
  for (const auto& s : steps) {
    t.receiverReport(s.lost, s.sending, at(s.atS));
    EXPECT_EQ(t.estimate(), s.estimate) << s.atS << " s: " << s.why;
  }
  for (int i = 6; i < 30; ++i) t.receiverReport(0.0, 570'000, at(i));
  EXPECT_EQ(t.estimate(), 2'000'000);  // grown back to the REMB, which binds again
  EXPECT_FALSE(t.lossBound());
}

TEST(BandwidthController, APathFullOfLossesCountsItsHoldFromTheFirstLossyReport) {
  // No REMB yet; a report a second, 40 % lost from the one at `firstLossyS`
  // on; each tells of the second since the one before (the first report
  // only of itself). The bound comes with the second lossy report, the
  // switch 2 s after the losses began.
  struct Case {
    double firstLossyS;
    double switchS;
  };
  for (const Case& k : {Case{1.0, 3.0}, Case{5.0, 6.0}}) {
    SCOPED_TRACE(k.firstLossyS);
    auto c = controller();
    std::optional<double> switchedAt;
    for (int i = 0; i < 300 && !switchedAt; ++i) {
      const auto now = base::TimePoint{} + std::chrono::milliseconds(i * 1000 / 30);
      const double t = i / 30.0;
      if (i % 30 == 0 && i > 0) c.receiverReport(t >= k.firstLossyS ? 0.4 : 0.0, now);
      if (c.onAccessUnit(now, i % 30 == 0).decision.mode == Mode::Reencode) switchedAt = t;
    }
    ASSERT_TRUE(switchedAt);
    EXPECT_NEAR(*switchedAt, k.switchS, 0.05);
    // 60 % of 85 % of the 500 kbit/s that got through (60 %, less the 10 %
    // retransmission may have recovered).
    EXPECT_EQ(c.decision().targetBps, 255'000);
    // The reports while the path drains are of the rate before: they lower nothing.
    const auto switched = base::TimePoint{} + std::chrono::milliseconds(static_cast<int>(*switchedAt * 1000));
    c.sentBitrate(255'000);
    c.receiverReport(0.4, switched + 1s);
    c.receiverReport(0.4, switched + 1400ms);
    EXPECT_EQ(c.estimate().estimate(), 500'000);
    // After it, the whole aim.
    EXPECT_EQ(c.onAccessUnit(switched + 1500ms, false).decision.targetBps, 425'000);
  }
}

TEST(BandwidthController, NearTheRateTheLastLossesCameAtTheBoundGrowsSlowly) {
  adapt::EstimateTracker t(adapt::ControllerOptions{});
  auto at = [](double s) { return base::TimePoint{} + std::chrono::milliseconds(static_cast<int>(s * 1000)); };
  t.remb(5'000'000);
  t.receiverReport(0.2, 1'000'000, at(0.0));
  t.receiverReport(0.2, 1'000'000, at(0.2));  // 700 kbit/s got through of 1000 sent
  struct Step {
    double atS;
    std::int64_t bound;
  } steps[] = {
      {1.2, 770'000},  // 10 % a second ...
      {2.2, 847'000},
      {3.2, 931'700},  // ... up to 90 % of the 1000 the losses came at
      {4.2, 950'334},  // then 2 %
      {10.1, 969'340},  // the edge kept for 10 s
      {11.2, 1'066'274},
  };
  for (const auto& s : steps) {
    t.receiverReport(0.0, 900'000, at(s.atS));
    EXPECT_EQ(t.lossBound(), s.bound) << s.atS << " s";
  }
}

}  // namespace
