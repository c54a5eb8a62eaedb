// The re-encoder's thread and its bound, with a transcoder that takes as long
// as the test lets it.

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/channel.h"
#include "video/reencoder.h"

namespace video {
namespace {

constexpr std::int64_t kFrameNs = 33'333'333;

struct Taken {
  std::int64_t dtsNs;
  bool keyFrameNow;
  EncodeTarget target;  // the one in force
};

// Reports each unit it takes, then waits for a permit before it "encodes" it
// into one output unit that carries the input's dts as its pts.
class GatedTranscoder final : public Transcoder {
 public:
  GatedTranscoder(base::Channel<Taken>& taken, base::Channel<int>& permits) : taken_(taken), permits_(permits) {}
  base::Status configure(std::span<const std::uint8_t> config) override {
    configs.fetch_add(1);
    lastConfigSize.store(config.size());
    return base::ok();
  }
  base::Status transcode(const AccessUnit& au, bool keyFrameNow, std::vector<EncodedAccessUnit>& out) override {
    taken_.push({au.dtsNs, keyFrameNow, target_});
    if (!open.load() && !permits_.pop()) return base::fail("gate closed");
    EncodedAccessUnit e;
    e.ptsNs = au.dtsNs;
    e.keyFrame = au.keyFrame;
    out.push_back(std::move(e));
    return base::ok();
  }
  void setTarget(const EncodeTarget& target) override {
    target_ = target;
    targets.fetch_add(1);
  }
  std::atomic<bool> open{false};
  std::atomic<int> targets{0};  // calls
  std::atomic<int> configs{0};
  std::atomic<std::size_t> lastConfigSize{0};

 private:
  base::Channel<Taken>& taken_;
  base::Channel<int>& permits_;
  EncodeTarget target_;  // the thread's
};

AccessUnit unit(int i, int gop = 30) {
  AccessUnit au;
  au.dtsNs = i * kFrameNs;
  au.ptsNs = au.dtsNs;
  au.keyFrame = i % gop == 0;
  au.data = base::SharedBytes(base::Buffer(100, 0));
  return au;
}

struct Harness {
  base::Channel<Taken> taken{1000};
  base::Channel<int> permits{1000};
  base::Channel<std::int64_t> delivered{1000};
  std::atomic<int> warnings{0};  // fell behind
  std::atomic<std::int64_t> warnedLag{0};
  std::atomic<int> byteWarnings{0};
  std::atomic<std::size_t> warnedHeld{0};
  GatedTranscoder* transcoder = nullptr;
  std::unique_ptr<Reencoder> reencoder;

  // Units arrive in real time: the clock shows each one's decoding time as it is pushed.
  std::atomic<std::int64_t> clock{0};
  void push(int i, int gop = 30) {
    AccessUnit au = unit(i, gop);
    clock.store(std::max(clock.load(), au.dtsNs));
    reencoder->push(std::move(au));
  }

  explicit Harness(ReencoderOptions options = {}) {
    if (!options.nowNs) options.nowNs = [this] { return clock.load(); };
    auto t = std::make_unique<GatedTranscoder>(taken, permits);
    transcoder = t.get();
    reencoder = std::make_unique<Reencoder>(
        std::move(t),
        [this](EncodedAccessUnit&& au) { return delivered.push(au.ptsNs); },
        [this](const DropStart& why) {
          if (why.cause == DropStart::Cause::TooManyBytes) {
            byteWarnings.fetch_add(1);
            warnedHeld.store(why.heldBytes);
          } else {
            warnings.fetch_add(1);
            warnedLag.store(why.lagNs);
          }
        },
        options);
  }
  ~Harness() {
    reencoder->stop();
    permits.close();  // a transcode waiting for a permit gives up
    reencoder.reset();
  }
};

// Targets set while the thread is busy or idle: the one in force at each
// unit is the latest set before it was pushed; the transcoder hears of each
// change once.
TEST(Reencoder, TheLatestTargetAppliesFromTheNextUnit) {
  Harness h;
  h.transcoder->open.store(true);
  const EncodeTarget narrow{1'000'000, 640, 360}, narrower{400'000, 480, 270};
  struct Step {
    std::vector<EncodeTarget> set;  // before the unit is pushed
    EncodeTarget inForce;
  };
  const std::vector<Step> steps = {{{narrow, narrower}, narrower},
                                   {{}, narrower},
                                   {{EncodeTarget{}}, EncodeTarget{}},
                                   // Past what a packed value holds: taken as the largest.
                                   {{EncodeTarget{8'000'000'000, 70'000, -5}}, EncodeTarget{4'294'967'295, 65'535, 0}}};
  int changes = 0;
  EncodeTarget last;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (const auto& t : steps[i].set) h.reencoder->setTarget(t);
    if (!(steps[i].inForce == last)) ++changes;
    last = steps[i].inForce;
    h.push(static_cast<int>(i));
    const auto taken = h.taken.pop();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->target, steps[i].inForce) << "unit " << i;
  }
  EXPECT_EQ(h.transcoder->targets.load(), changes);
}

TEST(Reencoder, FallingBehindDropsUpToTheNextKeyFrameAndSaysSoOnce) {
  Harness h;
  h.push(0);
  ASSERT_EQ(h.taken.pop()->dtsNs, 0);  // the thread now holds unit 0 until a permit comes
  // Five seconds of input while the encoder is stuck on its first unit.
  for (int i = 1; i < 150; ++i) h.push(i);
  EXPECT_EQ(h.warnings.load(), 1);
  EXPECT_GT(h.warnedLag.load(), 1'000'000'000);
  EXPECT_LE(h.warnedLag.load(), 1'000'000'000 + kFrameNs);
  // Nothing waited more than a second behind the unit in hand, so everything
  // pushed here was dropped again, key frames 30, 60, 90 and 120 included.
  EXPECT_EQ(h.reencoder->droppedUnits(), 149u);

  h.transcoder->open.store(true);
  h.permits.push(1);
  ASSERT_EQ(*h.delivered.pop(), 0);
  // Caught up: from the next key frame on everything goes through.
  for (int i = 150; i < 160; ++i) h.push(i);
  for (int i = 150; i < 160; ++i) ASSERT_EQ(*h.delivered.pop(), i * kFrameNs);
  EXPECT_EQ(h.reencoder->droppedUnits(), 149u);
  EXPECT_EQ(h.warnings.load(), 1);
  EXPECT_EQ(h.taken.size(), 10u);  // 150..159 and nothing between
}

TEST(Reencoder, ABurstFromThePublisherIsNotFallingBehind) {
  // An encoder flushing its lookahead sends seconds of stream at once: the
  // units wait no time at all, so nothing is dropped.
  Harness h;
  h.push(0);
  ASSERT_TRUE(h.taken.pop());
  for (int i = 1; i < 90; ++i) h.reencoder->push(unit(i));  // the clock stays at 0
  EXPECT_EQ(h.warnings.load(), 0);
  EXPECT_EQ(h.reencoder->droppedUnits(), 0u);
  h.transcoder->open.store(true);
  h.permits.push(1);
  for (int i = 0; i < 90; ++i) ASSERT_EQ(*h.delivered.pop(), i * kFrameNs);
}

TEST(Reencoder, QueueStaysBoundedWhenTimestampsStandStill) {
  ReencoderOptions options;
  options.maxQueued = 8;
  Harness h(options);
  AccessUnit first = unit(0);
  h.reencoder->push(first);
  ASSERT_TRUE(h.taken.pop());
  // Ten thousand units with the same timestamp: the lag says nothing, the
  // count bound holds the memory.
  for (int i = 1; i <= 10'000; ++i) {
    AccessUnit au = unit(0);
    au.keyFrame = i % 100 == 0;
    h.reencoder->push(std::move(au));
  }
  EXPECT_EQ(h.warnings.load(), 1);
  EXPECT_GE(h.reencoder->droppedUnits(), 10'000u - options.maxQueued);
  h.transcoder->open.store(true);
  h.permits.push(1);
  // What is left after unit 0: at most one queue's worth, starting with a key frame.
  h.reencoder->push(unit(30));  // a key frame with a new time: marks the end
  std::vector<std::int64_t> got;
  for (;;) {
    auto pts = h.delivered.pop();
    ASSERT_TRUE(pts);
    got.push_back(*pts);
    if (*pts == 30 * kFrameNs) break;
  }
  EXPECT_LE(got.size(), 1 + options.maxQueued + 1);
}

// 4 MiB key frames all stamped at time 0, while the encoder is stuck on the
// first: the lag says nothing and 512 of them (2 GiB) would fit the count
// bound. Twice, with a catch-up between: the line comes once.
TEST(Reencoder, BytesWaitingStayBoundedForLargeUnitsAtOneTime) {
  constexpr std::size_t kUnitBytes = 4 * 1024 * 1024;
  auto large = [](std::int64_t dtsNs) {
    AccessUnit au;
    au.dtsNs = au.ptsNs = dtsNs;
    au.keyFrame = true;
    au.data = base::SharedBytes(base::Buffer(kUnitBytes, 0));
    return au;
  };
  Harness h;
  std::uint64_t droppedBefore = 0;
  for (int round = 0; round < 2; ++round) {
    h.transcoder->open.store(false);
    const std::int64_t at = round * 100 * kFrameNs;
    h.reencoder->push(large(at));
    ASSERT_EQ(h.taken.pop()->dtsNs, at);  // held until a permit comes

    std::vector<std::weak_ptr<const base::Buffer>> pushed;
    std::size_t mostHeld = 0;
    for (int i = 0; i < 48; ++i) {
      AccessUnit au = large(at);
      pushed.push_back(au.data.owner());
      h.reencoder->push(std::move(au));
      std::size_t held = 0;
      for (const auto& p : pushed) held += p.expired() ? 0 : kUnitBytes;
      mostHeld = std::max(mostHeld, held);
    }
    EXPECT_LE(mostHeld, kMaxQueuedBytes);
    EXPECT_GE(mostHeld, kMaxQueuedBytes - kUnitBytes) << "the bound, not less, is used";
    EXPECT_GT(h.reencoder->droppedUnits(), droppedBefore);
    droppedBefore = h.reencoder->droppedUnits();

    // Released: what waited comes out, then a key frame with a new time.
    h.transcoder->open.store(true);
    h.permits.push(1);
    const std::int64_t end = at + 30 * kFrameNs;
    h.reencoder->push(large(end));
    std::size_t delivered = 0;
    for (;;) {
      auto pts = h.delivered.pop();
      ASSERT_TRUE(pts);
      ++delivered;
      if (*pts == end) break;
    }
    EXPECT_LE(delivered, 1 + kMaxQueuedBytes / kUnitBytes + 1);
    while (h.taken.tryPop()) {
    }
  }
  EXPECT_EQ(h.byteWarnings.load(), 1);
  EXPECT_GT(h.warnedHeld.load(), kMaxQueuedBytes);
  EXPECT_LE(h.warnedHeld.load(), kMaxQueuedBytes + kUnitBytes);
  EXPECT_EQ(h.warnings.load(), 0) << "not behind in time";
}

TEST(Reencoder, AKeyFrameLargerThanTheByteBoundIsDroppedAndTheNextThatFitsStartsAgain) {
  ReencoderOptions options;
  options.maxQueuedBytes = 1000;
  Harness h(options);
  h.transcoder->open.store(true);
  auto sized = [](int i, std::size_t bytes) {
    AccessUnit au = unit(i);
    au.data = base::SharedBytes(base::Buffer(bytes, 0));
    return au;
  };
  h.reencoder->push(sized(0, 2000));  // a key frame
  h.reencoder->push(sized(1, 100));   // decodable only from it: dropped too
  h.reencoder->push(sized(30, 500));  // the next key frame
  ASSERT_EQ(*h.delivered.pop(), 30 * kFrameNs);
  EXPECT_EQ(h.reencoder->droppedUnits(), 2u);
  EXPECT_EQ(h.taken.size(), 1u);
}

TEST(Reencoder, KeyFrameRequestReachesTheNextUnitOnly) {
  Harness h;
  h.transcoder->open.store(true);
  h.reencoder->push(unit(0));
  EXPECT_FALSE(h.taken.pop()->keyFrameNow);
  ASSERT_TRUE(h.delivered.pop());
  h.reencoder->requestKeyFrame();
  h.reencoder->push(unit(1));
  h.reencoder->push(unit(2));
  EXPECT_TRUE(h.taken.pop()->keyFrameNow);
  EXPECT_FALSE(h.taken.pop()->keyFrameNow);
}

TEST(Reencoder, ConfigurationsKeepTheirPlaceAndSurviveADrop) {
  Harness h;
  h.push(0);
  ASSERT_TRUE(h.taken.pop());
  h.reencoder->configure(base::SharedBytes(base::Buffer(7, 1)));
  for (int i = 1; i < 40; ++i) h.push(i);  // falls behind at 31
  EXPECT_EQ(h.warnings.load(), 1);
  h.transcoder->open.store(true);
  h.permits.push(1);
  h.push(60);
  ASSERT_EQ(*h.delivered.pop(), 0);
  ASSERT_EQ(*h.delivered.pop(), 60 * kFrameNs);
  EXPECT_EQ(h.transcoder->configs.load(), 1);
  EXPECT_EQ(h.transcoder->lastConfigSize.load(), 7u);
}

TEST(Reencoder, FinishHandsOnWhatIsStillQueued) {
  Harness h;
  h.push(0);
  ASSERT_TRUE(h.taken.pop());
  for (int i = 1; i < 20; ++i) h.push(i);
  h.transcoder->open.store(true);
  h.permits.push(1);
  h.reencoder->finish();
  h.reencoder->push(unit(20));  // after finish: refused
  EXPECT_EQ(h.delivered.size(), 20u);
}

TEST(Reencoder, SinkThatEndsStopsTheThreadAndLaterInputIsRefused) {
  base::Channel<Taken> taken(100);
  base::Channel<int> permits(100);
  auto t = std::make_unique<GatedTranscoder>(taken, permits);
  t->open.store(true);
  base::Channel<int> refused(1);
  Reencoder r(std::move(t), [&](EncodedAccessUnit&&) {
    refused.push(1);
    return false;
  });
  r.push(unit(0));
  ASSERT_TRUE(refused.pop());
  r.stop();
  r.push(unit(1));  // refused at once, never blocks
  EXPECT_EQ(taken.size(), 1u);
}

}  // namespace
}  // namespace video
