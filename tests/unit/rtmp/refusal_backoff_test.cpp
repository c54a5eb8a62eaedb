#include "rtmp/refusal_backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rtmp {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

const RefusalBackoff::Options kOptions{.first = 100ms, .cap = 5s, .forgetAfter = 60s, .addresses = 3};
const base::TimePoint t0 = base::TimePoint{} + 1h;  // the clock is the test's

ms refusedAt(RefusalBackoff& b, const std::string& address, base::Clock::duration at) {
  return std::chrono::duration_cast<ms>(b.refused(address, t0 + at));
}

TEST(RefusalBackoff, DoublesWithEachRefusalUpToTheCap) {
  RefusalBackoff b(kOptions);
  std::vector<ms> got;
  for (int i = 0; i < 9; ++i) got.push_back(refusedAt(b, "192.0.2.1", i * 1s));
  EXPECT_EQ(got, (std::vector<ms>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5s, 5s, 5s}));
}

TEST(RefusalBackoff, AnAddressQuietForAWhileStartsAfreshAndAddressesCountApart) {
  RefusalBackoff b(kOptions);
  for (int i = 0; i < 10; ++i) refusedAt(b, "192.0.2.1", i * 1s);
  EXPECT_EQ(refusedAt(b, "192.0.2.2", 10s), 100ms);
  EXPECT_EQ(refusedAt(b, "192.0.2.1", 9s + 60s - 1ms), 5s);  // just within the while
  EXPECT_EQ(refusedAt(b, "192.0.2.1", 9s + 60s - 1ms + 60s), 100ms);
  EXPECT_EQ(refusedAt(b, "192.0.2.1", 9s + 60s - 1ms + 61s), 200ms);
}

// Three addresses at most here: the one quiet the longest is forgotten to
// make room, and those past their while all go.
TEST(RefusalBackoff, TheTableIsBounded) {
  RefusalBackoff b(kOptions);
  refusedAt(b, "192.0.2.1", 0s);
  refusedAt(b, "192.0.2.2", 1s);
  refusedAt(b, "192.0.2.3", 2s);
  EXPECT_EQ(refusedAt(b, "192.0.2.1", 3s), 200ms);
  EXPECT_EQ(refusedAt(b, "192.0.2.4", 4s), 100ms);  // 192.0.2.2 is forgotten
  EXPECT_EQ(b.remembered(), 3u);
  EXPECT_EQ(refusedAt(b, "192.0.2.2", 5s), 100ms);  // afresh; 192.0.2.3 is forgotten now
  EXPECT_EQ(refusedAt(b, "192.0.2.1", 6s), 400ms);  // kept throughout
  EXPECT_EQ(refusedAt(b, "192.0.2.4", 7s), 200ms);
  EXPECT_EQ(refusedAt(b, "192.0.2.9", 68s), 100ms);
  EXPECT_EQ(b.remembered(), 1u);
}

}  // namespace
}  // namespace rtmp
