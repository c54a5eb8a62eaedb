#pragma once
// The loss the viewers report for the sound (RTCP receiver reports' fraction
// lost), as the packet loss the Opus encoder is to expect: the highest of the
// last few reports, in whole percent, bounded.

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

namespace audio {

// Reports arrive seconds apart and random loss varies from one to the next;
// the redundancy has to be there before the next loss, so one quiet report
// does not take it away: the highest of this many counts.
inline constexpr std::size_t kExpectedLossReports = 4;
// libopus weighs an expected loss above 25 % as 25 % when it decides whether
// the bit rate affords the redundancy; above that, more only takes bits from
// the primary coding, and at such loss two packets in a row go often enough
// that one frame of redundancy does not save the sound anyway.
inline constexpr int kMaxExpectedLossPercent = 25;

class ExpectedLoss {
 public:
  // One report's fraction lost (0..1; outside that range it is clamped, NaN
  // is ignored). Any thread.
  void report(double fractionLost);
  // What the encoder is to expect, 0..kMaxExpectedLossPercent. Any thread.
  int percent() const { return percent_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::array<int, kExpectedLossReports> recent_{};  // guarded by mu_, percents
  std::size_t next_ = 0;                            // guarded by mu_
  std::atomic<int> percent_{0};
};

}  // namespace audio
