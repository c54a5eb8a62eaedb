#include "adapt/bandwidth_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace adapt {

namespace {

// The sizes a re-encoded picture may take, as fractions of the source's.
struct Scale {
  int num, den;
};
constexpr std::array<Scale, 5> kScales = {{{1, 1}, {3, 4}, {1, 2}, {3, 8}, {1, 4}}};

int scaled(int v, Scale s) { return std::max(2, (v * s.num / s.den) & ~1); }

std::int64_t kbps(std::int64_t bps) { return (bps + 500) / 1000; }

// Receivers report about once a second (RFC 3550's interval at these rates);
// a longer silence says nothing of when the losses happened.
constexpr auto kLongestReportInterval = std::chrono::seconds(2);

}  // namespace

std::int64_t EstimateTracker::clamp(double bps) const {
  if (!(bps > 0)) return options_.minBps;  // also NaN
  return static_cast<std::int64_t>(
      std::clamp(bps, static_cast<double>(options_.minBps), static_cast<double>(options_.maxBps)));
}

void EstimateTracker::remb(std::int64_t bps) { remb_ = clamp(static_cast<double>(bps)); }

void EstimateTracker::receiverReport(double fractionLost, std::int64_t sendingBps, base::TimePoint now) {
  if (!(fractionLost >= 0)) return;  // also NaN
  fractionLost = std::min(fractionLost, 1.0);
  // The losses of a report happened since the one before, if that one was lately.
  const base::TimePoint coveredFrom =
      lastReportAt_ && now - *lastReportAt_ <= kLongestReportInterval ? *lastReportAt_ : now;
  lastReportAt_ = now;
  const auto decrease = [&](base::TimePoint since) {
    boundSince_ = since;
    // A receiver counts what retransmission recovered as received, so on a
    // path full enough to lose more than highLoss what got through is less
    // by the share retransmission may take. Behind a policer at 30 % of the
    // feed the bound was 300 kbit/s against 240 without it.
    const double lost = fractionLost + (fractionLost > options_.highLoss ? options_.retransmitShare : 0.0);
    const std::int64_t through = clamp(static_cast<double>(sendingBps) * std::max(0.0, 1.0 - lost));
    lossBound_ = lossBound_ ? std::min(*lossBound_, through) : through;
    decreasedAt_ = now;
    grewAt_.reset();
    edge_ = sendingBps;
    edgeAt_ = now;
  };
  const bool decreasedLately = (decreasedAt_ && now - *decreasedAt_ < options_.decreaseEvery) || now < holdUntil_;
  if (fractionLost > options_.highLoss) {
    // One lossy report may be a burst; a few in a row are a path that is full.
    if (highInARow_++ == 0) highSince_ = coveredFrom;
    if (highInARow_ >= options_.lossReports && !decreasedLately) decrease(*highSince_);
    return;
  }
  highInARow_ = 0;
  if (fractionLost >= options_.lowLoss) {
    if (grewAt_ && !decreasedLately) decrease(now);
    return;
  }
  if (!lossBound_) return;
  // By the time since it last grew (or shrank), at most a second's worth.
  const base::TimePoint since = grewAt_ ? *grewAt_ : decreasedAt_.value_or(now);
  const double seconds = std::min(1.0, std::chrono::duration<double>(now - since).count());
  if (edge_ && now - edgeAt_ >= options_.edgeMemory) edge_.reset();
  const bool nearEdge = edge_ && static_cast<double>(*lossBound_) >= options_.nearEdge * static_cast<double>(*edge_);
  lossBound_ = clamp(static_cast<double>(*lossBound_) *
                     std::pow(nearEdge ? options_.edgeGrowth : options_.growth, seconds));
  grewAt_ = now;
  if (remb_ && *lossBound_ >= *remb_) lossBound_.reset();  // no longer the narrower
}

std::optional<std::int64_t> EstimateTracker::estimate() const {
  if (!remb_) return lossBound_;
  return lossBound_ ? std::min(*remb_, *lossBound_) : *remb_;
}

BandwidthController::BandwidthController(ControllerOptions options, PictureSize source, double fps)
    : options_(options), estimate_(options_), source_(source), fps_(fps > 0 ? fps : 30) {}

void BandwidthController::setSource(PictureSize source, double fps) {
  source_ = source;
  fps_ = fps > 0 ? fps : 30;
}

std::int64_t BandwidthController::needBps() const {
  return static_cast<std::int64_t>(static_cast<double>(*feedBps_) * (1.0 + options_.retransmitShare));
}

std::int64_t BandwidthController::sendingBps() const {
  if (sentBps_) return *sentBps_;
  if (decision_.mode == Mode::Reencode) return decision_.targetBps;
  return feedBps_.value_or(options_.maxBps);
}

Decision BandwidthController::reencodeAt(std::int64_t estimate) const {
  Decision d;
  d.mode = Mode::Reencode;
  // Never above the feed: more bits would not make a better picture of it.
  const auto aim = static_cast<std::int64_t>(static_cast<double>(estimate) * options_.headroom);
  d.targetBps = std::max(options_.minBps, std::min(aim, feedBps_.value_or(aim)));
  // The largest size that still gets its share of bits; the smallest when none does.
  for (const Scale& s : kScales) {
    d.size = {scaled(source_.width, s), scaled(source_.height, s)};
    const double pixelsPerSecond = static_cast<double>(d.size.width) * d.size.height * fps_;
    if (static_cast<double>(d.targetBps) / pixelsPerSecond >= options_.minBitsPerPixel) break;
  }
  return d;
}

BandwidthController::Step BandwidthController::onAccessUnit(base::TimePoint now, bool encoderKeyFrame) {
  const auto estimate = estimate_.estimate();
  if (!estimate || !feedBps_ || source_.width <= 0 || source_.height <= 0) return {decision_, false, {}};
  const std::int64_t need = needBps();
  if (decision_.mode == Mode::PassThrough) {
    if (*estimate >= need) {
      narrowSince_.reset();
      return {decision_, false, {}};
    }
    if (!narrowSince_) {
      narrowSince_ = now;
      // Losses tell late, each report of the second before it: a bound they
      // set counts from the first of them.
      const auto bound = estimate_.lossBound();
      const auto since = estimate_.lossBoundSince();
      if (bound && *bound < need && since) narrowSince_ = std::min(now, *since);
    }
    if (now - *narrowSince_ < options_.downAfter) return {decision_, false, {}};
    decision_ = reencodeAt(*estimate);
    // The size the target is for; the rate lower while the path drains.
    decision_.targetBps = std::max(options_.minBps, static_cast<std::int64_t>(static_cast<double>(decision_.targetBps) *
                                                                                options_.drainShare));
    drainUntil_ = now + options_.drainFor;
    estimate_.holdDecreasesUntil(drainUntil_);
    narrowSince_.reset();
    wideSince_.reset();
    lastRetarget_ = now;
    return {decision_, true,
            fmt::format("the meeting's estimate {} kbit/s stayed below the feed's {} kbit/s", kbps(*estimate),
                        kbps(*feedBps_))};
  }
  const bool wide = static_cast<double>(*estimate) >= static_cast<double>(*feedBps_) * (1.0 + options_.upMargin);
  if (wide) {
    if (!wideSince_) wideSince_ = now;
    // Back only where the encoder's own stream can be taken up: its key frame.
    if (now - *wideSince_ >= options_.upAfter && encoderKeyFrame) {
      decision_ = Decision{};
      wideSince_.reset();
      return {decision_, true,
              fmt::format("the meeting's estimate {} kbit/s has stayed above the feed's {} kbit/s", kbps(*estimate),
                          kbps(*feedBps_))};
    }
  } else {
    wideSince_.reset();
  }
  if (now - lastRetarget_ < options_.retargetEvery || now < drainUntil_) return {decision_, false, {}};
  const Decision next = reencodeAt(*estimate);
  const double moved = std::abs(static_cast<double>(next.targetBps - decision_.targetBps)) /
                       static_cast<double>(std::max<std::int64_t>(1, decision_.targetBps));
  if (next.size == decision_.size && moved <= options_.retargetChange) return {decision_, false, {}};
  decision_ = next;
  lastRetarget_ = now;
  return {decision_, true, {}};
}

}  // namespace adapt
