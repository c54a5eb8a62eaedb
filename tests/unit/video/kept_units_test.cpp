// What is kept since the last key frame, and the byte bound on it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video/kept_units.h"

namespace video {
namespace {

// Runs sequences of key frames and P-frames through a KeptUnits and checks what take() hands back:
// the run from the last key frame on, or nothing once that run outgrows the byte bound. A unit's
// dts doubles as its identity, so the times that come back tell which units were kept.
AccessUnit unitOf(std::size_t bytes, bool keyFrame, std::int64_t dtsNs) {
  AccessUnit au;
  au.data = base::SharedBytes(base::Buffer(bytes, 0));
  au.keyFrame = keyFrame;
  au.dtsNs = au.ptsNs = dtsNs;
  return au;
}

struct Case {
  std::string name;
  std::string units;  // K: key frame, p: a P-frame; each 100 bytes
  std::size_t maxBytes;
  std::vector<std::int64_t> kept;  // by index into `units`
};

class KeptUnitsBound : public testing::TestWithParam<Case> {};

TEST_P(KeptUnitsBound, KeepsFromTheLastKeyFrameWithinTheBound) {
  const Case& c = GetParam();
  KeptUnits kept(c.maxBytes);
  for (std::size_t i = 0; i < c.units.size(); ++i) kept.add(unitOf(100, c.units[i] == 'K', static_cast<std::int64_t>(i)));
  // An empty `kept` means complete() must be false. Both this and bytes() are read before take(),
  // which empties the object.
  EXPECT_EQ(kept.complete(), !c.kept.empty());
  EXPECT_EQ(kept.bytes(), 100 * c.kept.size());
  std::vector<std::int64_t> got;
  for (const auto& au : kept.take()) got.push_back(au.dtsNs);
  EXPECT_EQ(got, c.kept);
  EXPECT_FALSE(kept.complete()) << "handed over";
}

// With a bound of 500, "KpppppppKp" fills up at index 4; index 5 would make 600, so all go, 6 and
// 7 have no key frame to follow, and 8 starts afresh.
INSTANTIATE_TEST_SUITE_P(
    Table, KeptUnitsBound,
    testing::Values(Case{"none_before_a_key_frame", "ppp", 1000, {}},
                    Case{"from_the_last_key_frame", "pKppKpp", 1000, {4, 5, 6}},
                    Case{"up_to_the_bound_exactly", "Kpppp", 500, {0, 1, 2, 3, 4}},
                    Case{"past_the_bound_lets_all_go", "Kppppp", 500, {}},
                    Case{"and_waits_for_the_next_key_frame", "KpppppppKp", 500, {8, 9}},
                    Case{"a_key_frame_over_the_bound_alone", "Kp", 50, {}}),
    [](const auto& info) { return info.param.name; });

TEST(KeptUnits, NothingAfterAHandOverUntilTheNextKeyFrame) {
  KeptUnits kept;
  kept.add(unitOf(10, true, 0));
  kept.add(unitOf(10, false, 1));
  EXPECT_EQ(kept.take().size(), 2u);
  // This P-frame continues a run already taken, so it can't begin a new one.
  kept.add(unitOf(10, false, 2));
  EXPECT_FALSE(kept.complete());
  kept.add(unitOf(10, true, 3));
  EXPECT_TRUE(kept.complete());
}

}  // namespace
}  // namespace video
