/*
 * Turns each reported loss fraction into a capped whole percent in a small ring under the mutex,
 * then publishes the ring's maximum through an atomic that percent() reads without locking.
 */
#include "audio/expected_loss.h"

#include <algorithm>
#include <cmath>

namespace audio {

void ExpectedLoss::report(double fractionLost) {
  if (std::isnan(fractionLost)) return;
  const int percent = static_cast<int>(std::lround(std::clamp(fractionLost, 0.0, 1.0) * 100));
  std::lock_guard lock(mu_);
  recent_[next_] = std::min(percent, kMaxExpectedLossPercent);
  next_ = (next_ + 1) % recent_.size();
  percent_.store(*std::max_element(recent_.begin(), recent_.end()), std::memory_order_relaxed);
}

}  // namespace audio
