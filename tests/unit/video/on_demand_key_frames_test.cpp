// The splice of a re-encoded stretch into the forwarded feed, with a
// transcoder that "encodes" a unit into one carrying its time, and a clock
// that shows each unit's decoding time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "video/on_demand_key_frames.h"

namespace video {
namespace {

constexpr std::int64_t kFrameNs = 33'333'333;
constexpr int kGop = 30;

struct Done {
  std::int64_t dtsNs;
  bool decodeOnly;
};

// The target each unit was encoded at, by its index.
struct Targets {
  std::mutex mu;
  std::map<int, EncodeTarget> at;
};

// Every unit it is given is reported once done; each one not marked
// decode-only comes out, the first one, the source's key frames and the
// requested ones as key frames.
// While `gated`, each unit to encode waits for a permit: a decoder behind the feed.
struct Gate {
  std::atomic<bool> gated{false};
  base::Channel<int> permits{16};
};

class EchoTranscoder final : public Transcoder {
 public:
  EchoTranscoder(base::Channel<Done>& done, Targets& targets, Gate& gate)
      : done_(done), targets_(targets), gate_(gate) {}
  base::Status configure(std::span<const std::uint8_t>) override { return base::ok(); }
  void setTarget(const EncodeTarget& target) override { target_ = target; }
  base::Status transcode(const AccessUnit& au, bool keyFrameNow, std::vector<EncodedAccessUnit>& out) override {
    if (!au.decodeOnly) {
      if (gate_.gated.load()) gate_.permits.pop();
      {
        std::lock_guard lock(targets_.mu);
        targets_.at[static_cast<int>(au.ptsNs / kFrameNs)] = target_;
      }
      EncodedAccessUnit e;
      e.ptsNs = au.ptsNs;
      e.keyFrame = first_ || au.keyFrame || keyFrameNow;
      first_ = false;
      out.push_back(std::move(e));
    }
    done_.push({au.dtsNs, au.decodeOnly});
    return base::ok();
  }

 private:
  base::Channel<Done>& done_;
  Targets& targets_;
  Gate& gate_;
  EncodeTarget target_;
  bool first_ = true;
};

AccessUnit unit(int i) {
  AccessUnit au;
  au.dtsNs = au.ptsNs = i * kFrameNs;
  au.keyFrame = i % kGop == 0;
  au.data = base::SharedBytes(base::Buffer(100, 0));
  return au;
}

struct Sent {
  int index;
  bool reencoded;
  bool keyFrame;
  bool operator==(const Sent&) const = default;
};
void PrintTo(const Sent& s, std::ostream* os) {
  *os << s.index << (s.reencoded ? " re-encoded" : " forwarded") << (s.keyFrame ? " key" : "");
}

struct Harness {
  base::Channel<Done> done{4096};
  std::mutex mu;
  std::vector<Sent> sent;  // what the viewer gets, in order
  std::atomic<int> transcoders{0};
  Targets targets;
  Gate gate;
  std::int64_t now = 0;
  std::unique_ptr<OnDemandKeyFrames> onDemand;
  std::int64_t lastDone = -1;

  explicit Harness(OnDemandOptions options) {
    options.nowNs = [this] { return now; };
    options.newTranscoder = [this]() -> base::Result<std::unique_ptr<Transcoder>> {
      transcoders.fetch_add(1);
      return std::unique_ptr<Transcoder>(std::make_unique<EchoTranscoder>(done, targets, gate));
    };
    onDemand = std::make_unique<OnDemandKeyFrames>(
        [this](EncodedAccessUnit&& au) {
          std::lock_guard lock(mu);
          sent.push_back({static_cast<int>(au.ptsNs / kFrameNs), true, au.keyFrame});
          return true;
        },
        options);
  }

  std::vector<Done> decoded;  // what the decoder's thread finished, in order

  // A decoder that never comes fails the test once instead of hanging it.
  bool stuck = false;
  void waitDone(int i) {
    while (!stuck && lastDone < i * kFrameNs) {
      auto d = done.pop(base::CancelToken{}, base::Clock::now() + std::chrono::seconds(30));
      stuck = !d;
      ASSERT_TRUE(d) << "no decoder finished unit " << i;
      lastDone = d.value->dtsNs;
      decoded.push_back(*d.value);
    }
  }

  // The reader sees each unit at its own time; `waitFor` first lets the
  // decoder finish the unit before it, as a decoder that keeps up would.
  void take(int i, bool waitFor) {
    if (waitFor) waitDone(i - 1);
    now = i * kFrameNs;
    if (!onDemand->take(unit(i))) {
      std::lock_guard lock(mu);
      sent.push_back({i, false, i % kGop == 0});
    }
  }
};

struct SpliceCase {
  std::string name;
  bool warm;
  std::vector<int> requestsAt;  // before the unit of that index
  int firstReencoded;           // the stretch runs from here to the next key frame
  // Units after a key frame from which the decoder runs without a request;
  // a GOP spans one unit less, so kGop never.
  int warmAfterUnits = kGop;
};

class Splice : public testing::TestWithParam<SpliceCase> {};

TEST_P(Splice, BackToTheEncodersUnitsAtItsKeyFrameWithNoneLostOrTwice) {
  const SpliceCase& c = GetParam();
  OnDemandOptions options;
  options.warmDecoder = c.warm;
  options.warmAfterNs = c.warmAfterUnits * kFrameNs;
  const bool warmsAfter = c.warmAfterUnits < kGop;
  Harness h(options);
  const int units = 2 * kGop + 5;
  const int first = c.requestsAt.front();
  for (int i = 0; i < units; ++i) {
    for (int r : c.requestsAt)
      if (r == i) h.onDemand->requestKeyFrame();
    // A warm decoder has every unit; a cold one those from the request on,
    // or those from warmAfterUnits into each interval on (up to the key
    // frame that ends it).
    const bool decoding = c.warm        ? i > 0
                          : warmsAfter ? i <= 2 * kGop && (i % kGop > c.warmAfterUnits || (i > 0 && i % kGop == 0))
                                       : (i > first && i < 2 * kGop);
    h.take(i, decoding);
  }
  if (c.warm) h.waitDone(units - 1);
  h.onDemand->finish();

  std::vector<Sent> expected;
  for (int i = 0; i < units; ++i) {
    const bool reencoded = i >= c.firstReencoded && i < 2 * kGop;
    expected.push_back({i, reencoded, reencoded ? i == c.firstReencoded : i % kGop == 0});
  }
  EXPECT_EQ(h.sent, expected);
  EXPECT_EQ(h.onDemand->made(), 1u);
  EXPECT_EQ(h.onDemand->coalesced(), c.requestsAt.size() - 1);
  EXPECT_FALSE(h.onDemand->takeFailure());

  // The decoder had every unit from the key frame before the request on,
  // once, in order; only the stretch's to encode.
  while (auto d = h.done.tryPop()) h.decoded.push_back(*d);
  std::vector<int> order, expectedOrder;
  for (const auto& d : h.decoded) {
    const int i = static_cast<int>(d.dtsNs / kFrameNs);
    order.push_back(i);
    const bool reencoded = i >= c.firstReencoded && i < 2 * kGop;
    EXPECT_EQ(d.decodeOnly, !reencoded) << "unit " << i;
  }
  for (int i = c.warm || warmsAfter ? 0 : kGop; i < (c.warm ? units : 2 * kGop); ++i) expectedOrder.push_back(i);
  EXPECT_EQ(order, expectedOrder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Splice,
    testing::Values(
        // Cold: the kept units and the request's own unit are decoded first;
        // the stretch starts at the next unit.
        SpliceCase{"cold_mid_gop", false, {40}, 41},
        // Warm: the decoder has caught up already; the request's unit is the key frame.
        SpliceCase{"warm_mid_gop", true, {40}, 40},
        // More requests while it is made and after it, within the second: one key frame.
        SpliceCase{"cold_coalesced", false, {40, 40, 41, 50}, 41},
        SpliceCase{"warm_coalesced", true, {40, 45, 59}, 40},
        // Five units into each interval the decoder starts without a request:
        // at the request it has caught up, and the request's unit is the key frame.
        SpliceCase{"warm_after_five_units", false, {40}, 40, 5},
        SpliceCase{"warm_after_five_units_coalesced", false, {40, 41, 50}, 40, 5}),
    [](const auto& info) { return info.param.name; });

struct HoldCase {
  std::string name;
  bool warm;
  int firstReencoded;        // held from 40: the stretch starts here
  int releaseAt;             // before this unit
  int endsAt;                // the encoder's key frame that ends the stretch
  std::vector<int> requestsAt;  // picture-loss requests during the hold
};

void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class Hold : public testing::TestWithParam<HoldCase> {};

// A hold re-encodes across the encoder's key frames, each one a key frame
// of the re-encoded stream too, at the latest target; released, the stretch
// ends at the encoder's next key frame, with no unit lost or sent twice.
TEST_P(Hold, ReencodesAcrossTheEncodersKeyFramesUntilReleased) {
  const HoldCase& c = GetParam();
  OnDemandOptions options;
  options.warmDecoder = c.warm;
  Harness h(options);
  constexpr int kHoldAt = 40, kRetargetAt = 70;
  const EncodeTarget narrow{800'000, 960, 540}, narrower{400'000, 640, 360};
  const int units = c.endsAt + kGop + 5;
  for (int i = 0; i < units; ++i) {
    // A decoder that keeps up; the thread takes the target in force when
    // it takes the unit, so a target given before this one finds the one
    // before done.
    const bool decoding = c.warm ? i > 0 : (i > kHoldAt && i < c.endsAt);
    if (decoding) h.waitDone(i - 1);
    if (i == kHoldAt) h.onDemand->hold(narrow);
    if (i == kRetargetAt) h.onDemand->hold(narrower);
    if (i == c.releaseAt) h.onDemand->hold(std::nullopt);
    for (int r : c.requestsAt)
      if (r == i) h.onDemand->requestKeyFrame();
    if (i == kHoldAt || i == kRetargetAt) {
      EXPECT_TRUE(h.onDemand->holding()) << i;
    }
    if (i == c.releaseAt) {
      EXPECT_FALSE(h.onDemand->holding());
    }
    h.take(i, false);
  }
  if (c.warm) h.waitDone(units - 1);
  h.onDemand->finish();

  std::vector<Sent> expected;
  for (int i = 0; i < units; ++i) {
    const bool reencoded = i >= c.firstReencoded && i < c.endsAt;
    bool key = i % kGop == 0;
    if (reencoded) {
      key = key || i == c.firstReencoded;
      for (int r : c.requestsAt) key = key || i == r;
    }
    expected.push_back({i, reencoded, key});
  }
  EXPECT_EQ(h.sent, expected);
  EXPECT_EQ(h.onDemand->made(), c.requestsAt.size());
  EXPECT_FALSE(h.onDemand->takeFailure());
  std::lock_guard lock(h.targets.mu);
  for (int i = c.firstReencoded; i < c.endsAt; ++i)
    EXPECT_EQ(h.targets.at[i], i < kRetargetAt ? narrow : narrower) << "unit " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Hold,
    testing::Values(
        // Across the key frames at 60 and 90; released at 100, back at 120.
        HoldCase{"cold", false, 41, 100, 120, {}},
        HoldCase{"warm", true, 40, 100, 120, {}},
        // Released just before a key frame: that one ends it.
        HoldCase{"released_at_key_frame", false, 41, 90, 90, {}},
        // A picture-loss request makes a key frame as in any stretch.
        HoldCase{"cold_with_request", false, 41, 100, 120, {75}}),
    [](const auto& info) { return info.param.name; });

// The encoder's key frame is re-encoded as one where it is, not at the unit
// the decoder's thread happens to take next while it is behind.
TEST(OnDemandKeyFrames, AHeldKeyFrameStaysInPlaceWhileTheDecoderIsBehind) {
  Harness h(OnDemandOptions{});
  const int units = 2 * kGop + 5;
  for (int i = 0; i < units; ++i) {
    if (i == 40) h.onDemand->hold(EncodeTarget{500'000, 640, 360});
    if (i == 42) h.gate.gated.store(true);  // the thread stops at 42, with 43.. queued
    h.take(i, i == 41);
  }
  h.gate.gated.store(false);
  h.gate.permits.push(1);
  h.waitDone(units - 1);
  h.onDemand->finish();
  std::vector<Sent> expected;
  for (int i = 0; i < units; ++i) expected.push_back({i, i >= 41, i % kGop == 0 || i == 41});
  EXPECT_EQ(h.sent, expected);
}

TEST(OnDemandKeyFrames, PastTheByteBoundTheRequestWaitsForTheEncodersKeyFrame) {
  OnDemandOptions options;
  options.maxKeptBytes = 100 * 20;  // 20 units of 100 bytes: units 30..49 fit, 50 does not
  Harness h(options);
  for (int i = 0; i < 2 * kGop + 5; ++i) {
    if (i == 55) h.onDemand->requestKeyFrame();
    h.take(i, false);
  }
  EXPECT_EQ(h.transcoders.load(), 0) << "nothing to decode from";
  for (const auto& s : h.sent) EXPECT_FALSE(s.reencoded);
  EXPECT_EQ(h.sent.size(), 2u * kGop + 5);
  EXPECT_EQ(h.onDemand->made(), 0u);
  EXPECT_EQ(h.onDemand->coalesced(), 1u) << "answered by the key frame at 60";
}

// Neither a request nor a hold starts a stretch.
TEST(OnDemandKeyFrames, NoStretchOnceTheFeedReorders) {
  for (const bool hold : {false, true}) {
    OnDemandOptions options;
    Harness h(options);
    for (int i = 0; i < kGop + 5; ++i) {
      if (i == 20) {
        if (hold) {
          h.onDemand->hold(EncodeTarget{500'000, 640, 360});
        } else {
          h.onDemand->requestKeyFrame();
        }
      }
      AccessUnit au = unit(i);
      if (i == 10) au.ptsNs += 2 * kFrameNs;  // a composition offset
      EXPECT_FALSE(h.onDemand->take(au)) << i;
    }
    EXPECT_FALSE(h.onDemand->holding());
    EXPECT_EQ(h.transcoders.load(), 0) << "hold " << hold;
    EXPECT_EQ(h.onDemand->made(), 0u);
  }
}

TEST(OnDemandKeyFrames, ADecoderThatCannotStartIsToldOnceAndTheFeedForwarded) {
  OnDemandOptions options;
  int attempts = 0;
  options.newTranscoder = [&]() -> base::Result<std::unique_ptr<Transcoder>> {
    ++attempts;
    return base::fail("no H.264 decoder in libavcodec");
  };
  OnDemandKeyFrames onDemand([](EncodedAccessUnit&&) { return true; }, options);
  for (int i = 0; i < 2 * kGop; ++i) {
    if (i == 10 || i == 40) onDemand.requestKeyFrame();
    EXPECT_FALSE(onDemand.take(unit(i)));
  }
  auto failure = onDemand.takeFailure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "no H.264 decoder in libavcodec");
  EXPECT_FALSE(onDemand.takeFailure()) << "once";
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace video
