#include "ingest/release_rule.h"

#include <limits>

#include "base/log.h"

namespace ingest {

namespace {

constexpr std::uint32_t kTicksPerMs = kMediaClockRate / 1000;
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::uint32_t kBackwards = 0x80000000u;

// Whole milliseconds of media clock, from an unsigned 32-bit difference so a
// wrap changes nothing.
std::int64_t spanNs(std::uint32_t d) { return std::int64_t{d / kTicksPerMs} * kNsPerMs; }

// 10 s, or the delay and a margin when the delay needs more than that.
std::int64_t maxHeldSpan(std::int64_t delay) {
  if (delay <= kMaxHeldSpanNs - kHeldSpanMarginNs) return kMaxHeldSpanNs;
  if (delay > std::numeric_limits<std::int64_t>::max() - kHeldSpanMarginNs)
    return std::numeric_limits<std::int64_t>::max();
  return delay + kHeldSpanMarginNs;
}

}  // namespace

ReleaseRule::ReleaseRule(std::int64_t delay) : delay_(delay), maxSpan_(maxHeldSpan(delay)) {}

void ReleaseRule::add(rtp::Packet packet, std::uint32_t clock, std::size_t track) {
  heldBytes_ += packet.marshalSize();
  held_.push_back(Held{std::move(packet), clock, track});
  bool dropped = false;
  while (overBound()) {
    popOldest();
    ++droppedOverBound_;
    dropped = true;
  }
  if (dropped && !warned_) {
    warned_ = true;
    base::log::println("Jitter buffer over its bound (10 s, 20000 packets or 64 MiB), dropping the oldest");
  }
}

bool ReleaseRule::releasable() const {
  return held_.size() >= 2 && spanNs(held_.back().clock - held_.front().clock) >= delay_;
}

void ReleaseRule::release(std::span<std::vector<rtp::Packet>> batches) {
  while (releasable()) {
    heldBytes_ -= held_.front().packet.marshalSize();
    batches[held_.front().track].push_back(std::move(held_.front().packet));
    held_.pop_front();
  }
}

std::int64_t ReleaseRule::heldSpanMs() const {
  if (held_.size() < 2) return 0;
  const std::uint32_t d = held_.back().clock - held_.front().clock;
  return d < kBackwards ? d / kTicksPerMs : 0;
}

void ReleaseRule::popOldest() {
  heldBytes_ -= held_.front().packet.marshalSize();
  held_.pop_front();
}

bool ReleaseRule::overBound() const {
  if (held_.size() > kMaxHeldPackets) return true;
  // The newest packet stays even when it alone is over the bytes bound.
  if (heldBytes_ > kMaxHeldBytes && held_.size() > 1) return true;
  if (held_.size() < 2) return false;
  // A newest packet older than the oldest (a backwards jump) is left to the
  // release rule, which releases everything but it at the next tick.
  const std::uint32_t d = held_.back().clock - held_.front().clock;
  return d < kBackwards && spanNs(d) > maxSpan_;
}

}  // namespace ingest
