#include "sorrel/media_loss_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace sorrel {
namespace {

using namespace std::chrono_literals;
using S = webrtc::IceConnectionState;

constexpr auto kLimit = 200ms;

class Reports {
 public:
  void add() {
    std::lock_guard lk(mu_);
    ++count_;
    at_ = base::Clock::now();
    cv_.notify_all();
  }
  // Waits up to `wait` for a first report.
  bool waitFor(std::chrono::milliseconds wait) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] { return count_ > 0; });
  }
  int count() {
    std::lock_guard lk(mu_);
    return count_;
  }
  base::TimePoint at() {
    std::lock_guard lk(mu_);
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  base::TimePoint at_;
};

struct StateCase {
  const char* name;
  std::vector<S> states;
  bool lost;
  bool atOnce;  // reported without waiting for the limit
};

class MediaLossWatchTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(MediaLossWatchTest, ReportsAFailureOrALongDisconnectionOnce) {
  const auto& c = GetParam();
  Reports reports;
  MediaLossWatch watch(kLimit, [&] { reports.add(); });
  const auto start = base::Clock::now();
  for (S s : c.states) watch.onState(s);
  // Four limits are enough for a report that is due, and show that one
  // that is not due does not come.
  const bool reported = reports.waitFor(4 * kLimit);
  EXPECT_EQ(reported, c.lost);
  if (c.lost) {
    const auto after = reports.at() - start;
    if (c.atOnce) EXPECT_LT(after, kLimit);
    else EXPECT_GE(after, kLimit);
    // Repeated bad states do not report again.
    watch.onState(S::Failed);
    watch.onState(S::Disconnected);
    EXPECT_FALSE(reports.waitFor(0ms) && reports.count() > 1);
  }
  EXPECT_LE(reports.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    States, MediaLossWatchTest,
    ::testing::Values(
        StateCase{"Failed", {S::Checking, S::Connected, S::Failed}, true, true},
        StateCase{"DisconnectedForTheLimit", {S::Checking, S::Connected, S::Disconnected}, true, false},
        StateCase{"DisconnectedThenCheckingKeepsTheDeadline", {S::Connected, S::Disconnected, S::Checking}, true,
                  false},
        StateCase{"DisconnectedThenConnectedAgain", {S::Connected, S::Disconnected, S::Connected}, false, false},
        StateCase{"DisconnectedThenCompleted", {S::Connected, S::Disconnected, S::Completed}, false, false},
        StateCase{"ConnectedOnly", {S::New, S::Checking, S::Connected}, false, false},
        StateCase{"ClosedByUs", {S::Connected, S::Closed}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaLossWatch, NoReportAfterItIsDestroyed) {
  Reports reports;
  {
    MediaLossWatch watch(kLimit, [&] { reports.add(); });
    watch.onState(S::Disconnected);
  }
  EXPECT_FALSE(reports.waitFor(2 * kLimit));
}

}  // namespace
}  // namespace sorrel
