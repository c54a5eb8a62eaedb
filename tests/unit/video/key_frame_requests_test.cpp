// Folding picture-loss requests into at most one key frame per interval, on
// a clock the test moves.

#include <gtest/gtest.h>

#include <vector>

#include "video/key_frame_requests.h"

namespace video {
namespace {

constexpr std::int64_t kMs = 1'000'000;

// Units every 33 ms; at each, what the reader does: make a key frame when due.
struct Served {
  std::vector<std::int64_t> madeAtMs;
  std::uint64_t made = 0;
  std::uint64_t coalesced = 0;
};

// `requestsAt(ms)`: how many requests arrive in the 33 ms before the unit at `ms`.
template <typename Requests>
Served runFor(std::int64_t untilMs, Requests requestsAt, std::int64_t encoderKeyFrameEveryMs = 0) {
  std::int64_t now = 0;
  KeyFrameRequests r(kMinOnDemandIntervalNs, [&] { return now; });
  Served run;
  for (std::int64_t ms = 0; ms <= untilMs; ms += 33) {
    now = ms * kMs;
    for (int i = requestsAt(ms); i > 0; --i) r.add();
    if (encoderKeyFrameEveryMs > 0 && ms % encoderKeyFrameEveryMs == 0) {
      r.answered();
      continue;
    }
    if (r.due()) {
      r.made();
      run.madeAtMs.push_back(ms);
    }
  }
  run.made = r.madeCount();
  run.coalesced = r.coalescedCount();
  return run;
}

TEST(KeyFrameRequests, AStormOfAHundredASecondMakesOneKeyFrameASecond) {
  int sent = 0;
  // 3.3 requests per 33 ms unit: 100 a second, for 3.5 s.
  const Served run = runFor(3500, [&](std::int64_t ms) {
    const int n = static_cast<int>((ms + 33) / 10 - ms / 10);
    sent += n;
    return n;
  });
  ASSERT_GE(sent, 340);
  EXPECT_EQ(run.madeAtMs, (std::vector<std::int64_t>{0, 1023, 2046, 3069})) << "the first unit a second on";
  EXPECT_EQ(run.made, 4u);
  EXPECT_EQ(run.made + run.coalesced + 1, static_cast<std::uint64_t>(sent))
      << "each counted once; the last still waits for its key frame";
}

TEST(KeyFrameRequests, ARequestWithinTheIntervalWaitsForItNotForever) {
  // A loss at 0 and another 0.4 s later: the second still gets its key frame, at 1 s.
  const Served run = runFor(2000, [](std::int64_t ms) { return ms == 0 || ms == 396 ? 1 : 0; });
  EXPECT_EQ(run.madeAtMs, (std::vector<std::int64_t>{0, 1023}));
  EXPECT_EQ(run.coalesced, 0u);
}

TEST(KeyFrameRequests, TheEncodersKeyFrameAnswersTheRequestsWaiting) {
  // The request at 66 ms waits out the interval from the key frame made for
  // the one at 33 ms; the encoder's key frame at 990 ms answers it first.
  const Served run = runFor(1100, [](std::int64_t ms) { return ms == 33 || ms == 66 ? 1 : 0; }, 990);
  EXPECT_EQ(run.madeAtMs, (std::vector<std::int64_t>{33}));
  EXPECT_EQ(run.made, 1u);
  EXPECT_EQ(run.coalesced, 1u);
}

}  // namespace
}  // namespace video
