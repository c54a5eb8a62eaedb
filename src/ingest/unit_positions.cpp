#include "ingest/unit_positions.h"

#include <algorithm>

#include "ingest/release_rule.h"

namespace ingest {

namespace {
constexpr std::int32_t kJumpTicks = static_cast<std::int32_t>(kMediaClockRate);  // 1 s
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Whether a is before b on the clock (modulo 2^32).
bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }
}  // namespace

UnitPositions::UnitPositions(std::int64_t delay)
    : maxLag_(static_cast<std::int32_t>(std::clamp<std::int64_t>(delay, 0, kNsPerSecond) * kMediaClockRate /
                                        kNsPerSecond / 2)) {}

std::uint32_t UnitPositions::place(std::uint32_t clock) {
  if (!newest_) {
    newest_ = clock;
    first_ = clock;
    return clock;
  }
  const auto ahead = static_cast<std::int32_t>(clock - *newest_);
  if (ahead >= 0 || ahead <= -kJumpTicks) {
    if (ahead < 0) first_ = clock;  // a new stream time starts here
    newest_ = clock;
    return clock;
  }
  // Behind the newest: no further back than half the delay, nor before the
  // first unit held (at the start the oldest held is the newest).
  std::uint32_t bound = *newest_ - static_cast<std::uint32_t>(maxLag_);
  if (before(bound, first_)) bound = first_;
  return before(clock, bound) ? bound : clock;
}

}  // namespace ingest
