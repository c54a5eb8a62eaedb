#pragma once
// The meeting's bandwidth estimate for one publisher session, and what the
// session is to do about it. The viewers' reports come in on the conference
// client's threads and wait in a small inbox; the session's thread hands
// them to the controller (adapt/) at each access unit, with the feed's
// measured bitrate and picture, and hears when to re-encode at a target,
// re-target, or go back to the encoder's own stream. Under
// --video-reencode never nothing changes: the user is told, at most once a
// minute, that the viewers' path is narrower than the feed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapt/bandwidth_controller.h"
#include "base/cancel.h"
#include "rtp/rtp_writer.h"
#include "video/bitrate_meter.h"
#include "video/picture_limit.h"
#include "video/transcoder.h"

namespace ingest {

struct FollowStep {
  enum class Kind {
    None,
    Narrow,    // re-encode at `target` from here (a switch: `why` says why)
    Retarget,  // still narrow: a new `target`
    Wide,      // back to the feed's own rate and size (a switch: `why`)
    Warn,      // never: `why` is the warning line
  };
  Kind kind = Kind::None;
  video::EncodeTarget target;
  std::string why;
};

struct FollowerOptions {
  adapt::ControllerOptions controller;
  base::Clock::duration warnEvery = std::chrono::minutes(1);
  std::int64_t feedWindowNs = 2'000'000'000;  // the feed's bitrate, measured over this much of it
};

class BandwidthFollower {
 public:
  // `act`: false under never, which only warns.
  BandwidthFollower(FollowerOptions options, bool act);

  // Any thread; never blocks for long.
  void feedback(const rtp::ReceiverFeedback& report);

  // The session's thread, for each access unit of the feed; `sentBytes`:
  // the video's payload bytes handed on for sending so far, forwarded or
  // re-encoded.
  FollowStep onAccessUnit(base::TimePoint now, std::int64_t dtsNs, std::size_t bytes, bool keyFrame,
                          video::PictureSize picture, std::uint64_t sentBytes = 0);

  // The session's thread.
  std::optional<std::int64_t> estimate() const { return controller_.estimate().estimate(); }
  std::optional<std::int64_t> feedBps() const { return feedBps_; }
  bool narrow() const { return controller_.decision().mode == adapt::Mode::Reencode; }
  // What the re-encoder aims at now (zeros while the path is wide).
  video::EncodeTarget target() const;

 private:
  // At most this many receiver reports wait between two access units; the
  // oldest go first (the controller wants the recent ones).
  static constexpr std::size_t kMaxWaitingLosses = 16;

  void takeFeedback(base::TimePoint now);
  FollowStep warnIfNarrow(base::TimePoint now);

  const FollowerOptions options_;
  const bool act_;
  adapt::BandwidthController controller_;

  std::mutex inboxMu_;
  std::optional<std::int64_t> rembIn_;  // the latest, under inboxMu_
  std::vector<double> lossesIn_;        // under inboxMu_

  video::BitrateMeter meter_;
  std::optional<std::int64_t> feedBps_;
  std::int64_t unitsInWindow_ = 0;  // for the frame rate, over the meter's windows
  std::int64_t windowStartNs_ = 0;
  video::PictureSize picture_;
  double fps_ = 0;

  // What went out, over windows of about a second.
  std::optional<base::TimePoint> sentSince_;
  std::uint64_t sentAtStart_ = 0;

  // never: since when the estimate has been under the feed, and the last warning.
  std::optional<base::TimePoint> narrowSince_;
  std::optional<base::TimePoint> warnedAt_;
};

}  // namespace ingest
