#include <gtest/gtest.h>

#include "video/bitrate_meter.h"

namespace video {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(BitrateMeter, ReportsEachClosedWindow) {
  BitrateMeter meter(1000 * kMs);
  // 25 fps of 5,000-byte units: 1 Mbit/s.
  std::vector<std::int64_t> reports;
  for (int i = 0; i <= 75; ++i) {
    if (auto r = meter.add(i * 40 * kMs, 5000)) reports.push_back(*r);
  }
  EXPECT_EQ(reports, (std::vector<std::int64_t>{1'000'000, 1'000'000, 1'000'000}));
}

TEST(BitrateMeter, StartsAgainWhenTheClockGoesBack) {
  BitrateMeter meter(1000 * kMs);
  EXPECT_FALSE(meter.add(5000 * kMs, 1'000'000));
  EXPECT_FALSE(meter.add(0, 1000));  // a new stream clock: the megabyte is forgotten
  EXPECT_FALSE(meter.add(500 * kMs, 1000));
  EXPECT_EQ(meter.add(1000 * kMs, 1000), 16'000);
}

}  // namespace
}  // namespace video
