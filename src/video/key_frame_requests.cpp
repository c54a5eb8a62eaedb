/*
 * Requests counted atomically by other threads are folded on the deciding thread into one waiting
 * flag, which made() or answered() clears; only made() restarts the interval.
 */
#include "video/key_frame_requests.h"

#include <chrono>

namespace video {

KeyFrameRequests::KeyFrameRequests(std::int64_t minIntervalNs, std::function<std::int64_t()> nowNs)
    : minIntervalNs_(minIntervalNs), nowNs_(std::move(nowNs)) {}

std::int64_t KeyFrameRequests::now() const {
  if (nowNs_) return nowNs_();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void KeyFrameRequests::takeIncoming() {
  const std::uint64_t n = incoming_.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  // All but the first to wait are answered by the key frame it gets.
  coalesced_.fetch_add(waiting_ ? n : n - 1, std::memory_order_relaxed);
  // This one is counted later, by made() or answered(): 3 arriving with none waiting add 2 to
  // coalesced_ here.
  waiting_ = true;
}

bool KeyFrameRequests::waiting() {
  takeIncoming();
  return waiting_;
}

bool KeyFrameRequests::due() {
  if (!waiting()) return false;
  // The first key frame has no interval to wait out.
  return !lastMadeNs_ || now() - *lastMadeNs_ >= minIntervalNs_;
}

void KeyFrameRequests::made() {
  takeIncoming();
  if (!waiting_) return;
  waiting_ = false;
  lastMadeNs_ = now();
  made_.fetch_add(1, std::memory_order_relaxed);
}

void KeyFrameRequests::answered() {
  // Taken in first, so requests not yet folded are answered too.
  takeIncoming();
  if (!waiting_) return;
  waiting_ = false;
  coalesced_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace video
