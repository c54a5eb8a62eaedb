// Positions of two tracks' units on the jitter buffer's media clock.

#include "ingest/unit_positions.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::int64_t kDelay = 150'000'000;  // 150 ms: half is 6750 ticks

TEST(UnitPositions, PlacesUnitsBehindTheNewestNoFurtherThanHalfTheDelay) {
  struct Step {
    const char* what;
    std::uint32_t clock;
    std::uint32_t placed;
  };
  // 4096 ticks below 2^32, so c + 3000 has not wrapped yet while c + 30000 comes out as 25904,
  // numerically smaller though later.
  const std::uint32_t c = 0xFFFFF000;  // wraps during the steps
  const std::vector<Step> steps = {
      {"the first unit stays", c, c},
      {"audio 6.5 ms before the first video: not before the first unit", c - 585, c},
      {"later units stay", c + 3000, c + 3000},
      {"audio 20 ms behind stays", c + 3000 - 1800, c + 1200},
      {"the newest moves on across the wrap", c + 30000, c + 30000},
      {"100 ms behind: half the delay back", c + 30000 - 9000, c + 30000 - 6750},
      {"exactly half the delay behind stays", c + 30000 - 6750, c + 30000 - 6750},
      {"a second back is a new stream time", c - 90000, c - 90000},
      {"after it, behind the new first: the new first", c - 90000 - 100, c - 90000},
  };
  // One object takes the steps in order, as each result depends on the first and newest positions
  // before it: 9000 ticks behind is raised to 6750 behind, but 120000 behind starts over.
  ingest::UnitPositions positions(kDelay);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(positions.place(s.clock), s.placed);
  }
}

// Half of zero leaves no room behind the newest, so 11000 is raised to 12000.
TEST(UnitPositions, AZeroDelayPlacesLateUnitsAtTheNewest) {
  ingest::UnitPositions positions(0);
  EXPECT_EQ(positions.place(9000), 9000u);
  EXPECT_EQ(positions.place(12000), 12000u);
  EXPECT_EQ(positions.place(11000), 12000u);
}

}  // namespace
