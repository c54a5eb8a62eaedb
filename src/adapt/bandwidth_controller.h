#pragma once
// Following the meeting's bandwidth estimate: when the viewers' path stays
// narrower than the feed, the video is re-encoded at what the path carries
// (smaller pictures when too few bits are left for each pixel), and when the
// path has stayed wide again for a while it goes back to the encoder's own
// stream at the encoder's next key frame. Both edges have their own hold
// time, so a path that wavers does not flap. Pure logic: time comes in with
// each call.

#include <cstdint>
#include <optional>
#include <string>

#include "base/cancel.h"

namespace adapt {

struct PictureSize {
  int width = 0;
  int height = 0;
  bool operator==(const PictureSize&) const = default;
};

struct ControllerOptions {
  // Estimates are clamped into this range: a REMB of 0 or of 10 Gbit/s is
  // a broken or hostile viewer, not a path.
  std::int64_t minBps = 150'000;
  std::int64_t maxBps = 50'000'000;
  // The estimate below the feed (plus what retransmission may add) this long
  // before re-encoding starts ...
  base::Clock::duration downAfter = std::chrono::seconds(2);
  // ... and above the feed by upMargin this long before the feed goes back
  // to pass-through. Nothing tells of a bottleneck that was lifted: the
  // estimate has to grow out of it (`growth`), about 5 s from 60 % of the
  // feed past the margin; with 8 s of holding the feed is its own again
  // within 15 s.
  base::Clock::duration upAfter = std::chrono::seconds(8);
  double upMargin = 0.15;
  // Retransmissions ride on top of the video: the share they may take.
  double retransmitShare = 0.10;
  // Re-encoding aims this far under the estimate.
  double headroom = 0.85;
  // A path found narrow is still full of the feed's excess (a router's
  // queue, a policer's empty bucket), and the first key frame of the stretch
  // has to get through it: for drainFor after the switch the aim is this
  // share of the target. Behind a policer at 60 % of the feed, at the whole
  // target the key frame took 4 s to get through. Not lower or longer:
  // Chromium's REMB starts from what arrived in its first seconds and grows
  // 8 % a second from there. The losses reported
  // meanwhile are of the excess, so they lower nothing.
  double drainShare = 0.6;
  base::Clock::duration drainFor = std::chrono::milliseconds(1500);
  // Below this many bits per pixel per frame the picture is made smaller.
  double minBitsPerPixel = 0.04;
  // While re-encoding, a new target at most this often, and only when it
  // moved by more than retargetChange.
  base::Clock::duration retargetEvery = std::chrono::seconds(1);
  double retargetChange = 0.10;
  // The loss-based bound. After lossReports reports in a row above highLoss
  // it becomes what got through (what was sent, less what was lost): at a
  // policer, the policer's rate. Not again for decreaseEvery, since the
  // reports that follow a decrease still tell of the rate before it (the
  // re-encoder takes up a new target after its delay and the jitter
  // buffer's, and the retransmissions of what was lost come on top). Losses
  // between lowLoss and highLoss hold it (random loss on a wide path), unless
  // they came after it grew: then the growth found the path's edge. Under
  // lowLoss it grows by `growth` a second: a tenth, a little faster than
  // Chromium's own 8 %, since the re-encoder sends less than it aims at.
  int lossReports = 2;
  double highLoss = 0.10;
  double lowLoss = 0.02;
  base::Clock::duration decreaseEvery = std::chrono::seconds(2);
  double growth = 1.10;
  // The rate the last losses came at is the path's edge for edgeMemory:
  // from nearEdge of it on the bound grows by edgeGrowth a second, as
  // Chromium's own estimate does near its last maximum. A policer's bucket
  // tells of its edge only once it is empty, a second's excess later: at
  // 10 % a second that was 20-80 % over it.
  double nearEdge = 0.90;
  double edgeGrowth = 1.02;
  base::Clock::duration edgeMemory = std::chrono::seconds(10);
};

// The viewers' estimate: the latest REMB, bounded by what the losses in
// their receiver reports allow.
class EstimateTracker {
 public:
  explicit EstimateTracker(const ControllerOptions& options) : options_(options) {}
  void remb(std::int64_t bps);
  // `sendingBps`: what went out while the report's losses happened.
  void receiverReport(double fractionLost, std::int64_t sendingBps, base::TimePoint now);
  // Nothing until a REMB came.
  std::optional<std::int64_t> estimate() const;
  std::optional<std::int64_t> lossBound() const { return lossBound_; }
  // Losses reported until `until` lower nothing: they are of what went out
  // before the rate was lowered.
  void holdDecreasesUntil(base::TimePoint until) { holdUntil_ = until; }
  // Since when the losses behind the bound's last decrease have told of a
  // full path: the report before the first of the lossy ones in a row that
  // made it (a report tells of the losses since the one before).
  std::optional<base::TimePoint> lossBoundSince() const { return lossBound_ ? boundSince_ : std::nullopt; }

 private:
  std::int64_t clamp(double bps) const;
  const ControllerOptions options_;
  std::optional<std::int64_t> remb_;
  std::optional<std::int64_t> lossBound_;
  int highInARow_ = 0;
  std::optional<base::TimePoint> highSince_;  // losses in a row since
  std::optional<base::TimePoint> lastReportAt_;
  base::TimePoint holdUntil_{};
  std::optional<base::TimePoint> boundSince_;
  std::optional<base::TimePoint> decreasedAt_;
  std::optional<base::TimePoint> grewAt_;  // since the last decrease
  std::optional<std::int64_t> edge_;  // what was sent when the last losses came
  base::TimePoint edgeAt_{};
};

enum class Mode { PassThrough, Reencode };

struct Decision {
  Mode mode = Mode::PassThrough;
  std::int64_t targetBps = 0;  // while re-encoding
  PictureSize size;            // while re-encoding
  bool operator==(const Decision&) const = default;
};

class BandwidthController {
 public:
  BandwidthController(ControllerOptions options, PictureSize source, double fps);

  // The feed as the encoder sends it.
  void feedBitrate(std::int64_t bps) { feedBps_ = bps; }
  // The video as it went out lately, measured: what the receivers' losses
  // are losses of. Without it, the feed's rate or the target is taken.
  void sentBitrate(std::int64_t bps) { sentBps_ = bps; }
  void setSource(PictureSize source, double fps);
  // From the viewers' RTCP.
  void remb(std::int64_t bps) { estimate_.remb(bps); }
  void receiverReport(double fractionLost, base::TimePoint now) {
    estimate_.receiverReport(fractionLost, sendingBps(), now);
  }
  const EstimateTracker& estimate() const { return estimate_; }

  struct Step {
    Decision decision;
    bool changed = false;  // a switch or a new target or size
    std::string why;       // the log line's reason, on a switch
  };
  // Called for each access unit of the feed; `encoderKeyFrame`: this unit is
  // one of the encoder's key frames (pass-through resumes only on one).
  Step onAccessUnit(base::TimePoint now, bool encoderKeyFrame);

  const Decision& decision() const { return decision_; }

 private:
  std::int64_t needBps() const;
  std::int64_t sendingBps() const;
  Decision reencodeAt(std::int64_t estimate) const;

  const ControllerOptions options_;
  EstimateTracker estimate_;
  PictureSize source_;
  double fps_;
  std::optional<std::int64_t> feedBps_;
  std::optional<std::int64_t> sentBps_;
  Decision decision_;
  std::optional<base::TimePoint> narrowSince_;
  std::optional<base::TimePoint> wideSince_;
  base::TimePoint lastRetarget_{};
  base::TimePoint drainUntil_{};
};

}  // namespace adapt
