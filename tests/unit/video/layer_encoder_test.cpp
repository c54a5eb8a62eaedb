// The lower simulcast layers from real decodes and encodes: their sizes,
// key frames, rates and bounds, and what a viewer's decoder makes of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}
#include <x264.h>

#include "base/channel.h"
#include "synthetic_feed.h"
#include "video/layer_encoder.h"

namespace video {
namespace {

using namespace synthetic;

constexpr std::int64_t kFrameNs = 1'000'000'000 / 30;
const SourceFormat kHigh{"high", 8, X264_CSP_I420, "high"};

using Layers = std::array<std::vector<EncodedAccessUnit>, kLowerLayers>;

// Runs a layer encoder over `feeds` one after the other (each with its own
// configuration, its times going on from the last), then finishes it.
// `onUnit` sees each unit as it comes out, on the encoder's thread, with the
// encoder to ask things of.
struct LayerRun {
  Layers layers;
  std::set<std::int64_t> sourceKeyPts;
  std::size_t sourceBytes = 0;
};

LayerRun runLayers(const std::vector<Feed>& feeds, std::function<void(LayerEncoder&, const EncodedAccessUnit&)> onUnit = {},
              LayerEncoderOptions options = {}) {
  LayerRun run;
  LayerEncoder* encoder = nullptr;
  auto created = LayerEncoder::create(
      SourceCodec::H264,
      [&](EncodedAccessUnit&& au) {
        if (onUnit) onUnit(*encoder, au);
        const auto layer = static_cast<std::size_t>(au.layer);
        EXPECT_LT(layer, kLowerLayers);
        if (layer < kLowerLayers) run.layers[layer].push_back(std::move(au));
        return true;
      },
      {}, options);
  EXPECT_TRUE(created);
  if (!created) return run;
  encoder = created->get();
  std::int64_t offset = 0;
  for (const Feed& feed : feeds) {
    encoder->configure(base::SharedBytes(feed.decoderConfig));
    std::int64_t last = offset;
    for (AccessUnit au : feed.units) {
      au.dtsNs += offset;
      au.ptsNs += offset;
      last = std::max(last, au.ptsNs + kFrameNs);
      if (au.keyFrame) run.sourceKeyPts.insert(au.ptsNs);
      run.sourceBytes += au.data.size();
      encoder->push(std::move(au));
    }
    offset = last;
  }
  encoder->finish();
  EXPECT_FALSE(encoder->failure()) << encoder->failure()->message();
  return run;
}

std::set<std::int64_t> keyPts(const std::vector<EncodedAccessUnit>& units) {
  std::set<std::int64_t> keys;
  for (const auto& au : units)
    if (au.keyFrame) keys.insert(au.ptsNs);
  return keys;
}

struct SizeCase {
  std::string name;
  SourceFormat format;
  int width;
  int height;
  std::array<std::pair<int, int>, kLowerLayers> layers;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class LayerSizes : public ::testing::TestWithParam<SizeCase> {};

// Half and a quarter of each side, made even; every picture of the source in
// each layer, decodable, 8-bit 4:2:0 High without B-frames, the picture the
// source's.
TEST_P(LayerSizes, EachLayerIsItsShareOfTheSourceAndDecodes) {
  const SizeCase& c = GetParam();
  const Feed feed = synthesize(c.format, c.width, c.height, 20);
  ASSERT_EQ(feed.units.size(), 20u);
  const LayerRun run = runLayers({feed});
  for (std::size_t layer = 0; layer < kLowerLayers; ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    const auto& units = run.layers[layer];
    EXPECT_EQ(units.size(), feed.units.size()) << "finish encodes what the decoder held back";
    const auto [width, height] = c.layers[layer];
    const Decoded d = decodeOutput(units, true, static_cast<double>(c.width) / width,
                                   static_cast<double>(c.height) / height);
    EXPECT_EQ(d.frames, static_cast<int>(units.size()));
    const std::vector<std::pair<int, int>> expected(units.size(), {width, height});
    EXPECT_EQ(d.sizes, expected);
    EXPECT_EQ(d.bFrames, 0);
    EXPECT_EQ(d.formats, std::set<int>{AV_PIX_FMT_YUV420P});
    EXPECT_LT(d.meanLumaError, 8.0) << "the source's pictures, at their times";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, LayerSizes,
    ::testing::Values(SizeCase{"720p", kHigh, 1280, 720, {{{640, 360}, {320, 180}}}},
                      // 427 and 213.5: rounded, then made even.
                      SizeCase{"854x480", kHigh, 854, 480, {{{426, 240}, {214, 120}}}},
                      // An odd source (4:4:4 may have one): 160.5 and 90.5, 80.25 and 45.25.
                      SizeCase{"odd_321x181", {"high444", 8, X264_CSP_I444, "high444"}, 321, 181,
                               {{{160, 90}, {80, 44}}}}),
    [](const auto& info) { return info.param.name; });

// A key frame that brings another size starts each layer again at its share
// of it, with a key frame carrying the new size; the stream decodes across.
TEST(LayerEncoder, ANewSourceSizeAtAKeyFrameResizesEachLayer) {
  const Feed first = synthesize(kHigh, 640, 360, 30);
  const Feed second = synthesize(kHigh, 320, 240, 30);
  ASSERT_EQ(first.units.size() + second.units.size(), 60u);
  const LayerRun run = runLayers({first, second});
  const std::array<std::array<std::pair<int, int>, 2>, kLowerLayers> sizes = {{
      {{{320, 180}, {160, 120}}},
      {{{160, 90}, {80, 60}}},
  }};
  for (std::size_t layer = 0; layer < kLowerLayers; ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    const auto& units = run.layers[layer];
    ASSERT_EQ(units.size(), 60u);
    EXPECT_TRUE(units[30].keyFrame) << "the second source's first picture";
    const Decoded d = decodeOutput(units, false);
    std::vector<std::pair<int, int>> expected(30, sizes[layer][0]);
    expected.resize(60, sizes[layer][1]);
    EXPECT_EQ(d.sizes, expected);
  }
}

// Key frames where the source has them in every layer, so a viewer can move
// between layers there; a request adds one to its own layer only, at the
// next picture.
TEST(LayerEncoder, KeyFramesFollowTheSourceAndARequestInItsLayer) {
  const Feed feed = synthesize(kHigh, 320, 180, 90);
  ASSERT_EQ(feed.units.size(), 90u);
  constexpr std::size_t kRequestAfter = 45;  // quarter-size units out
  std::size_t quarterUnits = 0;
  std::int64_t requestedAt = -1;
  const LayerRun run = runLayers({feed}, [&](LayerEncoder& encoder, const EncodedAccessUnit& au) {
    // On the thread, between two pictures: the request is taken before the next.
    if (au.layer == static_cast<int>(kQuarterSizeLayer) && ++quarterUnits == kRequestAfter) {
      requestedAt = au.ptsNs;
      encoder.requestKeyFrame(kQuarterSizeLayer);
      encoder.requestKeyFrame(kLowerLayers);  // no such layer: ignored
    }
  });
  ASSERT_EQ(run.sourceKeyPts.size(), 3u);
  ASSERT_GE(requestedAt, 0);
  EXPECT_EQ(keyPts(run.layers[kHalfSizeLayer]), run.sourceKeyPts);
  std::set<std::int64_t> withRequest = run.sourceKeyPts;
  withRequest.insert(requestedAt + kFrameNs);
  EXPECT_EQ(keyPts(run.layers[kQuarterSizeLayer]), withRequest);
}

// Each layer's own rate: a lower one set mid-stream spends clearly fewer
// bytes in the same stream (no key frame for it), the other layer keeps its
// own; unset, each spends about its share of the feed's measured rate.
TEST(LayerEncoder, EachLayerFollowsItsOwnRate) {
  const Feed feed = synthesize(kHigh, 640, 360, 120, true);
  ASSERT_EQ(feed.units.size(), 120u);
  LayerEncoderOptions options;
  options.encoding.bitrateWindowNs = 500'000'000;  // the feed's rate is measured well before the change
  constexpr std::int64_t kChangeAtPts = 60 * kFrameNs;

  struct Spent {
    std::array<std::size_t, kLowerLayers> before{}, after{};
  };
  auto spent = [&](const LayerRun& run) {
    Spent s;
    for (std::size_t layer = 0; layer < kLowerLayers; ++layer)
      for (const auto& au : run.layers[layer])
        for (const auto& u : au.units) (au.ptsNs < kChangeAtPts ? s.before : s.after)[layer] += u.size();
    return s;
  };
  const LayerRun own = runLayers({feed}, {}, options);
  const Spent ownSpent = spent(own);
  const double feedRate = static_cast<double>(own.sourceBytes) * 8 * 30 / 120;
  const auto lower = static_cast<std::int64_t>(feedRate / 4 / 8);  // an eighth of the layer's share
  ASSERT_GT(lower, 50'000) << "a rate the encoder takes as it is";
  ASSERT_GT(feedRate / 12, 60'000) << "the shares above their floors";

  bool set = false;
  const LayerRun lowered = runLayers(
      {feed},
      [&](LayerEncoder& encoder, const EncodedAccessUnit& au) {
        if (!set && au.ptsNs + kFrameNs >= kChangeAtPts) {
          set = true;
          encoder.setTarget(kHalfSizeLayer, lower);
        }
      },
      options);
  const Spent loweredSpent = spent(lowered);

  // Bits per second over the last second, long after the measurement.
  auto rate = [](const std::vector<EncodedAccessUnit>& units) {
    std::size_t bytes = 0, pictures = 0;
    for (const auto& au : units) {
      if (au.ptsNs < 90 * kFrameNs) continue;
      ++pictures;
      for (const auto& u : au.units) bytes += u.size();
    }
    return pictures ? static_cast<double>(bytes) * 8 * 30 / static_cast<double>(pictures) : 0.0;
  };
  EXPECT_NEAR(rate(own.layers[kHalfSizeLayer]) / feedRate, 1.0 / 4, 0.25 / 4) << "a quarter of the feed";
  EXPECT_NEAR(rate(own.layers[kQuarterSizeLayer]) / feedRate, 1.0 / 12, 0.25 / 12) << "a twelfth of the feed";

  // libx264's sliced threads are not byte for byte the same from run to run.
  auto ratio = [](std::size_t a, std::size_t b) { return static_cast<double>(a) / static_cast<double>(b); };
  EXPECT_LT(loweredSpent.after[kHalfSizeLayer] * 2, ownSpent.after[kHalfSizeLayer]);
  EXPECT_NEAR(ratio(loweredSpent.before[kHalfSizeLayer], ownSpent.before[kHalfSizeLayer]), 1, 0.05);
  EXPECT_NEAR(ratio(loweredSpent.after[kQuarterSizeLayer], ownSpent.after[kQuarterSizeLayer]), 1, 0.05)
      << "the other layer's own";
  EXPECT_EQ(keyPts(lowered.layers[kHalfSizeLayer]), keyPts(own.layers[kHalfSizeLayer])) << "no key frame for a rate";
}

// A sink that stops taking units: the input waits up to the bound, then is
// dropped to the next key frame, where each layer starts again with one;
// the owner hears of it once.
TEST(LayerEncoder, AStalledSinkDropsToTheNextKeyFrameAndTellsOnce) {
  constexpr std::size_t kBeforeStall = 10;
  const Feed feed = synthesize(kHigh, 160, 96, 150);
  ASSERT_EQ(feed.units.size(), 150u);
  std::set<std::int64_t> sourceKeyPts;
  std::int64_t early = 0;  // the latest picture of the units pushed before the stall
  for (std::size_t i = 0; i < feed.units.size(); ++i) {
    if (feed.units[i].keyFrame) sourceKeyPts.insert(feed.units[i].ptsNs);
    if (i < kBeforeStall) early = std::max(early, feed.units[i].ptsNs);
  }

  base::Channel<int> permits(1);
  base::Channel<int> stalled(1);
  std::atomic<bool> gateOpen{false};
  std::atomic<int> fellBehind{0}, tooManyBytes{0};
  std::atomic<std::int64_t> clock{0};
  LayerEncoderOptions options;
  options.bounds.nowNs = [&] { return clock.load(); };  // units arrive in real time
  Layers layers;
  auto encoder = LayerEncoder::create(
      SourceCodec::H264,
      [&](EncodedAccessUnit&& au) {
        if (!gateOpen.load()) {
          stalled.offer(1);
          permits.pop();  // until the test opens the gate
        }
        layers[static_cast<std::size_t>(au.layer)].push_back(std::move(au));
        return true;
      },
      [&](const DropStart& why) { (why.cause == DropStart::Cause::FellBehind ? fellBehind : tooManyBytes).fetch_add(1); },
      options);
  ASSERT_TRUE(encoder);
  (*encoder)->configure(base::SharedBytes(feed.decoderConfig));
  for (std::size_t i = 0; i < feed.units.size(); ++i) {
    const AccessUnit& au = feed.units[i];
    clock.store(std::max(clock.load(), au.dtsNs));
    (*encoder)->push(au);
    // The first pictures (a third of a second) reach the sink, which stalls there.
    if (i + 1 == kBeforeStall) {
      ASSERT_TRUE(stalled.pop());
    }
  }
  EXPECT_EQ(fellBehind.load(), 1) << "five seconds behind a stalled sink, told once";
  EXPECT_EQ(tooManyBytes.load(), 0);
  EXPECT_GT((*encoder)->droppedUnits(), 60u);
  gateOpen.store(true);
  permits.close();
  (*encoder)->finish();

  for (std::size_t layer = 0; layer < kLowerLayers; ++layer) {
    SCOPED_TRACE("layer " + std::to_string(layer));
    const auto& units = layers[layer];
    ASSERT_FALSE(units.empty());
    // What the decoder had before the stall comes out (less what was
    // dropped of it), then nothing until a source key frame past the stall.
    const auto resumed = std::find_if(units.begin(), units.end(), [&](const auto& au) { return au.ptsNs > early; });
    ASSERT_NE(resumed, units.end());
    EXPECT_TRUE(resumed->keyFrame);
    EXPECT_TRUE(sourceKeyPts.count(resumed->ptsNs)) << resumed->ptsNs;
    EXPECT_GT(resumed->ptsNs, early + 1'000'000'000) << "the stalled stretch was dropped";
    for (auto it = std::next(resumed); it != units.end(); ++it)
      EXPECT_EQ(it->ptsNs - std::prev(it)->ptsNs, kFrameNs) << "every picture from there on";
    const Decoded d = decodeOutput(units, false);
    EXPECT_EQ(d.frames, static_cast<int>(units.size())) << "decodable across the drop";
  }
}

// Past the picture limit nothing is decoded, so a feed has no lower layers;
// not an error, the encoder goes on.
TEST(LayerEncoder, NoLayersOfPicturesOverTheLimit) {
  const Feed feed = synthesize(kHigh, 320, 180, 10);
  for (const auto& [maxPixels, made] : {std::pair{paddedPixels({320, 180}), true}, std::pair{std::int64_t{320 * 180 - 1}, false}}) {
    LayerEncoderOptions options;
    options.encoding.maxPixels = maxPixels;
    const LayerRun run = runLayers({feed}, {}, options);
    for (const auto& units : run.layers) EXPECT_EQ(units.empty(), !made) << "limit " << maxPixels;
  }
}

}  // namespace
}  // namespace video
