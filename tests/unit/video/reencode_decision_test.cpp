// Which access units of a session are re-encoded, for each --video-reencode.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/reencode_decision.h"

namespace video {
namespace {

constexpr std::int64_t kFrame = 33'333'333;  // a composition offset of one frame

constexpr PictureSize k1080p{1920, 1080};
constexpr PictureSize kHuge{8192, 8192};

struct Unit {
  bool key;
  std::int64_t cts;
  PictureSize picture = k1080p;  // by the latest SPS
};

using Switches = std::vector<std::pair<std::size_t, SwitchReason>>;  // at which unit, why

struct DecisionCase {
  std::string name;
  ReencodeMode mode;
  std::vector<Unit> feed;
  std::string routes;  // one letter per unit: p pass-through, r re-encode
  Switches switches;
  Forwarding forwarding = Forwarding::Possible;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, RoutesEachAccessUnit) {
  const auto& c = GetParam();
  ReencodeDecision decision(c.mode, kMaxReencodePixels, c.forwarding);
  std::string routes;
  Switches switches;
  for (std::size_t i = 0; i < c.feed.size(); ++i) {
    auto step = decision.next(c.feed[i].key, c.feed[i].cts, c.feed[i].picture);
    routes += step.route == Route::Reencode ? 'r' : 'p';
    if (step.switched != SwitchReason::None) switches.emplace_back(i, step.switched);
  }
  EXPECT_EQ(routes, c.routes);
  EXPECT_EQ(switches, c.switches);
}

const std::vector<Unit> kNoBFrames = {{true, 0}, {false, 0}, {false, 0}, {true, 0}, {false, 0}};
// x264 with B-frames: every unit has an offset, the first key frame too.
const std::vector<Unit> kBFrames = {{true, kFrame}, {false, 3 * kFrame}, {false, 0}, {false, kFrame}, {true, kFrame}};
// B-frames start after the first key frame: the switch waits for the next one.
const std::vector<Unit> kBFramesLater = {{true, 0}, {false, 0}, {false, 2 * kFrame}, {false, 0}, {true, kFrame}, {false, 0}, {false, 0}};
// The first unit is not a key frame (joined mid-GOP) and has no offset.
const std::vector<Unit> kStartsMidGop = {{false, kFrame}, {false, 0}, {true, kFrame}, {false, 0}};
// The same feeds with pictures over the limit.
std::vector<Unit> huge(std::vector<Unit> feed) {
  for (auto& u : feed) u.picture = kHuge;
  return feed;
}
// A new SPS with larger pictures arrives before a non-key frame; the pictures
// change at the key frame after it. Smaller ones later do not bring re-encoding back.
const std::vector<Unit> kGrows = {{true, 0},         {false, 0},        {false, 0, kHuge},
                                  {true, 0, kHuge},  {false, 0, kHuge}, {true, 0}};
std::vector<Unit> withBFrames(std::vector<Unit> feed) {
  for (auto& u : feed) u.cts = kFrame;
  return feed;
}
// Unknown (no SPS yet) is no reason to forward: the decoder's own limit holds.
const std::vector<Unit> kNoSps = {{true, kFrame, {}}, {false, 0, {}}};

INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionCase{"auto_no_bframes_passes_through", ReencodeMode::Auto, kNoBFrames, "ppppp", {}},
        DecisionCase{"auto_offset_on_first_key_frame", ReencodeMode::Auto, kBFrames, "rrrrr",
                     {{0, SwitchReason::BFramesAtStart}}},
        DecisionCase{"auto_bframes_mid_session_switch_at_next_key_frame", ReencodeMode::Auto, kBFramesLater,
                     "pppprrr", {{4, SwitchReason::BFramesMidSession}}},
        DecisionCase{"auto_offset_before_the_first_key_frame", ReencodeMode::Auto, kStartsMidGop, "pprr",
                     {{2, SwitchReason::BFramesAtStart}}},
        DecisionCase{"never_forwards_bframes", ReencodeMode::Never, kBFrames, "ppppp", {}},
        DecisionCase{"never_forwards_late_bframes", ReencodeMode::Never, kBFramesLater, "ppppppp", {}},
        DecisionCase{"always_without_bframes", ReencodeMode::Always, kNoBFrames, "rrrrr", {{0, SwitchReason::Always}}},
        DecisionCase{"always_from_the_first_unit", ReencodeMode::Always, kStartsMidGop, "rrrr",
                     {{0, SwitchReason::Always}}},
        DecisionCase{"auto_too_large_bframes_forwarded", ReencodeMode::Auto, huge(kBFrames), "ppppp",
                     {{0, SwitchReason::PictureTooLarge}}},
        DecisionCase{"auto_too_large_late_bframes_forwarded", ReencodeMode::Auto, huge(kBFramesLater), "ppppppp",
                     {{4, SwitchReason::PictureTooLarge}}},
        DecisionCase{"always_too_large_forwarded", ReencodeMode::Always, huge(kNoBFrames), "ppppp",
                     {{0, SwitchReason::PictureTooLarge}}},
        DecisionCase{"never_too_large_says_nothing", ReencodeMode::Never, huge(kBFrames), "ppppp", {}},
        DecisionCase{"always_grows_too_large_at_the_key_frame", ReencodeMode::Always, kGrows, "rrrppp",
                     {{0, SwitchReason::Always}, {3, SwitchReason::PictureGrewTooLarge}}},
        DecisionCase{"auto_grows_too_large_at_the_key_frame", ReencodeMode::Auto, withBFrames(kGrows), "rrrppp",
                     {{0, SwitchReason::BFramesAtStart}, {3, SwitchReason::PictureGrewTooLarge}}},
        DecisionCase{"always_without_sps_reencodes", ReencodeMode::Always, kNoSps, "rr", {{0, SwitchReason::Always}}},
        // HEVC, AV1: re-encoded from the first unit whatever the offsets,
        // under never not at all; too large: nothing to show.
        DecisionCase{"not_offered_auto_without_bframes", ReencodeMode::Auto, kNoBFrames, "rrrrr",
                     {{0, SwitchReason::CodecNotOffered}}, Forwarding::Impossible},
        DecisionCase{"not_offered_always_mid_gop", ReencodeMode::Always, kStartsMidGop, "rrrr",
                     {{0, SwitchReason::CodecNotOffered}}, Forwarding::Impossible},
        DecisionCase{"not_offered_never", ReencodeMode::Never, kBFrames, "ppppp", {}, Forwarding::Impossible},
        DecisionCase{"not_offered_too_large", ReencodeMode::Auto, huge(kNoBFrames), "ppppp",
                     {{0, SwitchReason::PictureTooLarge}}, Forwarding::Impossible},
        DecisionCase{"not_offered_grows_too_large", ReencodeMode::Auto, kGrows, "rrrppp",
                     {{0, SwitchReason::CodecNotOffered}, {3, SwitchReason::PictureGrewTooLarge}},
                     Forwarding::Impossible}),
    [](const auto& info) { return info.param.name; });

TEST(Decision, OnceReencodingStaysSoWhenBFramesStop) {
  ReencodeDecision decision(ReencodeMode::Auto);
  EXPECT_EQ(decision.next(true, kFrame).route, Route::Reencode);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(decision.next(i % 5 == 0, 0).route, Route::Reencode);
  EXPECT_TRUE(decision.reencoding());
}

TEST(PictureLimit, TheDefaultTakes4096x2304InEitherShape) {
  struct Case {
    PictureSize picture;
    bool fits;
  };
  const Case cases[] = {
      {{1920, 1080}, true},  {{4096, 2304}, true},  {{2304, 4096}, true}, {{3840, 2160}, true},
      {{4096, 2305}, false}, {{4097, 2304}, false}, {{4096, 4096}, false}, {{8192, 8192}, false},
      {{}, true},  // unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitsReencoding(c.picture, kMaxReencodePixels), c.fits) << c.picture.width << "x" << c.picture.height;
  }
}

TEST(ReencodeModeNames, ParseAndPrint) {
  for (auto mode : {ReencodeMode::Auto, ReencodeMode::Never, ReencodeMode::Always}) {
    EXPECT_EQ(parseReencodeMode(reencodeModeName(mode)), mode);
  }
  EXPECT_EQ(parseReencodeMode("Auto"), std::nullopt);
  EXPECT_EQ(parseReencodeMode(""), std::nullopt);
  EXPECT_EQ(parseReencodeMode("yes"), std::nullopt);
}

}  // namespace
}  // namespace video
