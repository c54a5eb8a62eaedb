// The viewers' reported loss as the encoder's expected loss: the highest of
// the last few reports, in whole percent, bounded.

#include "audio/expected_loss.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace audio {
namespace {

// Feeds a list of loss fractions, oldest first, into a fresh ExpectedLoss and compares the
// percentage read once at the end with the row's. Together the rows fix a window of four reports:
// 0.10 followed by three zeros still gives 10, followed by four zeros it gives 0.
struct Case {
  std::string name;
  std::vector<double> reports;
  int percent;  // after them
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExpectedLossOf : public ::testing::TestWithParam<Case> {};

TEST_P(ExpectedLossOf, Reports) {
  ExpectedLoss loss;
  for (double r : GetParam().reports) loss.report(r);
  EXPECT_EQ(loss.percent(), GetParam().percent);
}

// A NaN must not take a place in the window: 0.10, NaN, 0, 0, 0 still gives 10, whereas counting
// the NaN would make 0.10 the fifth report back and give 0.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, ExpectedLossOf,
    ::testing::Values(Case{"none", {}, 0},
                      // RTCP counts in 256ths: 26/256 is 10 %.
                      Case{"one", {26.0 / 256}, 10},
                      Case{"one_packet_in_256", {1.0 / 256}, 0},
                      Case{"highest_of_the_last_four", {0.05, 0.12, 0.03}, 12},
                      Case{"held_for_four_reports", {0.10, 0, 0, 0}, 10},
                      Case{"gone_after_four_quiet_ones", {0.10, 0, 0, 0, 0}, 0},
                      Case{"a_later_high_one", {0.02, 0, 0, 0, 0, 0.07}, 7},
                      Case{"capped", {0.60}, kMaxExpectedLossPercent},
                      Case{"over_one_is_capped", {1.5}, kMaxExpectedLossPercent},
                      Case{"negative_is_none", {-0.2}, 0},
                      Case{"nan_is_no_report", {0.10, kNaN, 0, 0, 0}, 10},
                      Case{"nan_alone", {kNaN}, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace audio
