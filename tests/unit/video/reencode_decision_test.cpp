// Which access units of a session are re-encoded, for each --video-reencode.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/reencode_decision.h"

namespace video {
namespace {

constexpr std::int64_t kFrame = 33'333'333;  // a composition offset of one frame

struct Unit {
  bool key;
  std::int64_t cts;
};

struct DecisionCase {
  std::string name;
  ReencodeMode mode;
  std::vector<Unit> feed;
  std::string routes;  // one letter per unit: p pass-through, r re-encode
  std::vector<std::size_t> switchAt;
  SwitchReason reason = SwitchReason::None;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, RoutesEachAccessUnit) {
  const auto& c = GetParam();
  ReencodeDecision decision(c.mode);
  std::string routes;
  std::vector<std::size_t> switches;
  SwitchReason reason = SwitchReason::None;
  for (std::size_t i = 0; i < c.feed.size(); ++i) {
    auto step = decision.next(c.feed[i].key, c.feed[i].cts);
    routes += step.route == Route::Reencode ? 'r' : 'p';
    if (step.switched != SwitchReason::None) {
      switches.push_back(i);
      reason = step.switched;
    }
  }
  EXPECT_EQ(routes, c.routes);
  EXPECT_EQ(switches, c.switchAt);
  EXPECT_EQ(reason, c.reason);
}

const std::vector<Unit> kNoBFrames = {{true, 0}, {false, 0}, {false, 0}, {true, 0}, {false, 0}};
// x264 with B-frames: every unit has an offset, the first key frame too.
const std::vector<Unit> kBFrames = {{true, kFrame}, {false, 3 * kFrame}, {false, 0}, {false, kFrame}, {true, kFrame}};
// B-frames start after the first key frame: the switch waits for the next one.
const std::vector<Unit> kBFramesLater = {{true, 0}, {false, 0}, {false, 2 * kFrame}, {false, 0}, {true, kFrame}, {false, 0}, {false, 0}};
// The first unit is not a key frame (joined mid-GOP) and has no offset.
const std::vector<Unit> kStartsMidGop = {{false, kFrame}, {false, 0}, {true, kFrame}, {false, 0}};

INSTANTIATE_TEST_SUITE_P(
    Table, Decision,
    ::testing::Values(
        DecisionCase{"auto_no_bframes_passes_through", ReencodeMode::Auto, kNoBFrames, "ppppp", {}},
        DecisionCase{"auto_offset_on_first_key_frame", ReencodeMode::Auto, kBFrames, "rrrrr", {0},
                     SwitchReason::BFramesAtStart},
        DecisionCase{"auto_bframes_mid_session_switch_at_next_key_frame", ReencodeMode::Auto, kBFramesLater,
                     "pppprrr", {4}, SwitchReason::BFramesMidSession},
        DecisionCase{"auto_offset_before_the_first_key_frame", ReencodeMode::Auto, kStartsMidGop, "pprr", {2},
                     SwitchReason::BFramesAtStart},
        DecisionCase{"never_forwards_bframes", ReencodeMode::Never, kBFrames, "ppppp", {}},
        DecisionCase{"never_forwards_late_bframes", ReencodeMode::Never, kBFramesLater, "ppppppp", {}},
        DecisionCase{"always_without_bframes", ReencodeMode::Always, kNoBFrames, "rrrrr", {0}, SwitchReason::Always},
        DecisionCase{"always_from_the_first_unit", ReencodeMode::Always, kStartsMidGop, "rrrr", {0},
                     SwitchReason::Always}),
    [](const auto& info) { return info.param.name; });

TEST(Decision, OnceReencodingStaysSoWhenBFramesStop) {
  ReencodeDecision decision(ReencodeMode::Auto);
  EXPECT_EQ(decision.next(true, kFrame).route, Route::Reencode);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(decision.next(i % 5 == 0, 0).route, Route::Reencode);
  EXPECT_TRUE(decision.reencoding());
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
