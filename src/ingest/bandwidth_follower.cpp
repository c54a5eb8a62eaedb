/*
 * Gathers viewers' reports and the feed's own measurements for a bandwidth controller and turns
 * its decisions into steps for the session. Reports wait in a mutex-guarded inbox until
 * onAccessUnit drains it. That call first updates the sent rate, feedback, feed rate and source,
 * so the decision at its end rests on current values. When not allowed to act, it compares
 * estimate and feed itself and only warns.
 */
#include "ingest/bandwidth_follower.h"

#include <fmt/format.h>

#include <utility>

namespace ingest {

namespace {

// Rounds to the nearest: 1499 gives 1, 1500 gives 2.
std::int64_t kbps(std::int64_t bps) { return (bps + 500) / 1000; }

}  // namespace

// options_ is declared before controller_ and meter_, so both are built from the member and not
// from the moved-out parameter.
BandwidthFollower::BandwidthFollower(FollowerOptions options, bool act)
    : options_(std::move(options)), act_(act), controller_(options_.controller, {}, 0), meter_(options_.feedWindowNs) {}

void BandwidthFollower::feedback(const rtp::ReceiverFeedback& report) {
  std::lock_guard lock(inboxMu_);
  if (report.rembBps) rembIn_ = *report.rembBps;
  if (report.fractionLost) {
    if (lossesIn_.size() == kMaxWaitingLosses) lossesIn_.erase(lossesIn_.begin());
    lossesIn_.push_back(*report.fractionLost);
  }
}

void BandwidthFollower::takeFeedback(base::TimePoint now) {
  std::optional<std::int64_t> remb;
  std::vector<double> losses;
  {
    // The lock covers only the hand-over, so reporting threads do not wait for the controller's
    // work.
    std::lock_guard lock(inboxMu_);
    remb = std::exchange(rembIn_, std::nullopt);
    losses.swap(lossesIn_);
  }
  if (remb) controller_.remb(*remb);
  for (double lost : losses) controller_.receiverReport(lost, now);
}

video::EncodeTarget BandwidthFollower::target() const {
  const auto& d = controller_.decision();
  if (d.mode != adapt::Mode::Reencode) return {};
  return {d.targetBps, d.size.width, d.size.height};
}

FollowStep BandwidthFollower::onAccessUnit(base::TimePoint now, std::int64_t dtsNs, std::size_t bytes, bool keyFrame,
                                           video::PictureSize picture, std::uint64_t sentBytes) {
  // A byte count that went backwards starts a new window; the unsigned difference would otherwise
  // wrap to a huge rate.
  if (!sentSince_ || sentBytes < sentAtStart_) {
    sentSince_ = now;
    sentAtStart_ = sentBytes;
  } else if (const double s = std::chrono::duration<double>(now - *sentSince_).count(); s >= 1.0) {
    // Divides by the time really elapsed, as units may come late: 250000 bytes over 2 s are
    // 1000000 bit/s.
    controller_.sentBitrate(static_cast<std::int64_t>(static_cast<double>(sentBytes - sentAtStart_) * 8 / s));
    sentSince_ = now;
    sentAtStart_ = sentBytes;
  }
  takeFeedback(now);
  bool sourceChanged = false;
  if (picture.width != picture_.width || picture.height != picture_.height) {
    picture_ = picture;
    sourceChanged = true;
  }
  // The frame rate over the meter's windows: the units before the one that
  // closes a window made it.
  const bool restart = unitsInWindow_ == 0 || dtsNs < windowStartNs_;
  // The meter is given each unit, even on a restart, but its result is then left unused.
  if (auto bps = meter_.add(dtsNs, bytes); bps && !restart) {
    feedBps_ = *bps;
    controller_.feedBitrate(*bps);
    // The current unit is not yet counted: 60 units before it over 2 s give 30 frames a second.
    if (dtsNs > windowStartNs_) fps_ = static_cast<double>(unitsInWindow_) * 1e9 / static_cast<double>(dtsNs - windowStartNs_);
    sourceChanged = true;
    unitsInWindow_ = 0;
  }
  if (unitsInWindow_ == 0 || restart) {
    windowStartNs_ = dtsNs;
    unitsInWindow_ = 0;
  }
  ++unitsInWindow_;
  if (sourceChanged) {
    controller_.setSource({static_cast<int>(picture_.width), static_cast<int>(picture_.height)}, fps_);
  }
  if (!act_) return warnIfNarrow(now);

  const auto step = controller_.onAccessUnit(now, keyFrame);
  if (!step.changed) return {};
  FollowStep out;
  out.why = step.why;
  if (step.decision.mode == adapt::Mode::PassThrough) {
    out.kind = FollowStep::Kind::Wide;
    return out;
  }
  out.kind = step.why.empty() ? FollowStep::Kind::Retarget : FollowStep::Kind::Narrow;
  out.target = target();
  return out;
}

FollowStep BandwidthFollower::warnIfNarrow(base::TimePoint now) {
  const auto estimate = controller_.estimate().estimate();
  if (!estimate || !feedBps_ || *estimate >= *feedBps_) {
    // The narrow spell must be unbroken for downAfter, so one good reading restarts it. warnedAt_
    // stays, which keeps warnings apart by warnEvery across separate spells.
    narrowSince_.reset();
    return {};
  }
  if (!narrowSince_) narrowSince_ = now;
  if (now - *narrowSince_ < options_.controller.downAfter) return {};
  if (warnedAt_ && now - *warnedAt_ < options_.warnEvery) return {};
  warnedAt_ = now;
  FollowStep out;
  out.kind = FollowStep::Kind::Warn;
  out.why = fmt::format(
      "the meeting's estimate {} kbit/s is below the feed's {} kbit/s: viewers will lose frames; lower the "
      "encoder's bitrate or allow re-encoding",
      kbps(*estimate), kbps(*feedBps_));
  return out;
}

}  // namespace ingest
