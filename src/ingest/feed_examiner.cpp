/*
 * Watches a publisher's video packets and writes one-time log lines about them. The first
 * configuration, through decoderConfig() or videoFormat(), settles the format for the session. If
 * it carries a frame rate, the format line goes out at once; otherwise frameTimes() collects times
 * from accessUnit() and codedFrame() until the rate can be worked out, and end() writes the line
 * if that never happened. Separate flags keep each warning from repeating.
 */
#include "ingest/feed_examiner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "h264/nal_unit.h"
#include "h264/sps.h"
#include "rtmp/flv_tag.h"

namespace ingest {

namespace {

// Access units whose times give the frame rate when the SPS has no timing.
constexpr std::size_t kRateSamples = 31;
constexpr double kNsPerSecond = 1e9;

std::string profileName(const h264::Sps& sps) {
  const bool set1 = sps.constraintFlags & 0x40, set3 = sps.constraintFlags & 0x10;
  switch (sps.profileIdc) {
    case 66:
      return set1 ? "Constrained Baseline" : "Baseline";
    case 77:
      return "Main";
    case 88:
      return "Extended";
    case 100:
      return "High";
    case 110:
      return set3 ? "High 10 Intra" : "High 10";
    case 122:
      return set3 ? "High 4:2:2 Intra" : "High 4:2:2";
    case 244:
      return set3 ? "High 4:4:4 Intra" : "High 4:4:4 Predictive";
    case 44:
      return "CAVLC 4:4:4 Intra";
    case 83:
      return "Scalable Baseline";
    case 86:
      return "Scalable High";
    case 118:
      return "Multiview High";
    case 128:
      return "Stereo High";
    default:
      return "profile " + std::to_string(sps.profileIdc);
  }
}

std::string levelName(const h264::Sps& sps) {
  const bool set3 = sps.constraintFlags & 0x10;
  // Level 1b has two codings: level_idc 9, or 11 with constraint set 3 in the Baseline, Main and
  // Extended profiles. Other values are ten times the level, so 42 gives "4.2".
  const bool level1b =
      sps.levelIdc == 9 ||
      (sps.levelIdc == 11 && set3 && (sps.profileIdc == 66 || sps.profileIdc == 77 || sps.profileIdc == 88));
  if (level1b) return "1b";
  return std::to_string(sps.levelIdc / 10) + "." + std::to_string(sps.levelIdc % 10);
}

std::string rateText(double fps) {
  // 29.997 prints as "30 fps", while 59.94 is 0.06 away from 60 and keeps its decimals.
  if (std::abs(fps - std::round(fps)) < 0.01)
    return fmt::format("{} fps", static_cast<long>(std::lround(fps)));
  return fmt::format("{:.2f} fps", fps);
}

bool carriesParameterSets(const std::vector<base::SharedBytes>& units) {
  bool sps = false, pps = false;
  for (const auto& u : units) {
    if (u.size() == 0) continue;
    sps = sps || h264::nalType(u[0]) == h264::kNalSps;
    pps = pps || h264::nalType(u[0]) == h264::kNalPps;
  }
  return sps && pps;
}

}  // namespace

std::string describe(const FeedFormat& f) {
  std::string text = fmt::format("{} {} {}", f.codec, f.profile, f.level);
  text += f.width > 0 ? fmt::format(", {}x{}", f.width, f.height) : ", picture size unknown";
  text += f.framesPerSecond ? ", " + rateText(*f.framesPerSecond) : ", frame rate unknown";
  return text;
}

FeedExaminer::FeedExaminer(Options options, LogLine log) : options_(options), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string& line) { base::log::println(line); };
}

void FeedExaminer::decoderConfig(const base::SharedBytes& spsUnit) {
  if (configSeen_) return;
  // Set before parsing, so an unreadable SPS also uses up the one chance: later configurations are
  // ignored and format_ stays empty.
  configSeen_ = true;
  auto sps = h264::parseSps(spsUnit.span());
  if (!sps) {
    log_("Publisher: H.264, no readable sequence parameter set in the decoder configuration");
    formatLogged_ = true;
    return;
  }
  FeedFormat f;
  f.profile = profileName(*sps);
  f.level = levelName(*sps);
  f.width = sps->width;
  f.height = sps->height;
  // A frame lasts two ticks, hence the factor 2: timeScale 120 with numUnitsInTick 1 gives 60 fps.
  // A zero in either field counts as no timing.
  if (sps->timing && sps->timing->numUnitsInTick > 0 && sps->timing->timeScale > 0)
    f.framesPerSecond = double(sps->timing->timeScale) / (2.0 * sps->timing->numUnitsInTick);
  format_ = std::move(f);
  if (format_->framesPerSecond) logFormat();
}

void FeedExaminer::logFormat() {
  if (formatLogged_ || !format_) return;
  formatLogged_ = true;
  log_("Publisher: " + describe(*format_));
}

void FeedExaminer::accessUnit(const rtmp::MediaPacket& p, const std::vector<base::SharedBytes>& units) {
  // A key frame that brings its own SPS and PPS can be decoded without a configuration, so it
  // draws no warning.
  if (p.keyFrame && !configSeen_ && !keyBeforeConfigWarned_ && !carriesParameterSets(units)) {
    keyBeforeConfigWarned_ = true;
    log_(
        "Warning: the publisher sent a key frame before any decoder configuration: nothing it sends "
        "is decodable until the encoder sends one");
  }
  if (p.compositionOffsetNs != 0 && !bFramesSeen_) {
    bFramesSeen_ = true;
    if (options_.warnBFrames)
      log_(
          "Warning: the feed has B-frames (a non-zero composition offset): browsers show a frozen picture "
          "with B-frames; turn them off in the encoder (x264 bframes=0, OBS \"B-frames\" 0, ffmpeg -bf 0)");
  }
  frameTimes(p);
}

void FeedExaminer::videoFormat(FeedFormat format) {
  if (configSeen_) return;
  configSeen_ = true;
  format_ = std::move(format);
  if (format_->framesPerSecond) logFormat();
}

void FeedExaminer::codedFrame(const rtmp::MediaPacket& p) { frameTimes(p); }

void FeedExaminer::frameTimes(const rtmp::MediaPacket& p) {
  // The interval is judged as it grows, so an encoder that sends a single
  // key frame is told too.
  if (!firstUnitNs_) firstUnitNs_ = p.timeNs;
  // Measured from the last key frame, or from the first frame while no key frame has come.
  const std::int64_t since = p.timeNs - lastKeyNs_.value_or(*firstUnitNs_);
  if (since < 0) lastKeyNs_ = p.timeNs;  // the clock went back: start over
  // Checked before lastKeyNs_ moves on, so a key frame that ends a long gap still triggers it: key
  // frames at 0 s and 5 s warn, at 0 s and exactly 4 s do not.
  if (since > kMaxKeyFrameIntervalNs && !keyIntervalWarned_) {
    keyIntervalWarned_ = true;
    log_(
        fmt::format("Warning: no key frame for more than {} s: viewers who join late wait that long for a "
                    "picture; set the encoder's key-frame interval to 1-2 s (x264 keyint, OBS \"Keyframe "
                    "Interval\", ffmpeg -g)",
                    kMaxKeyFrameIntervalNs / 1'000'000'000));
  }
  if (p.keyFrame) lastKeyNs_ = p.timeNs;

  if (format_ && !formatLogged_) {
    firstTimes_.push_back(p.timeNs);
    if (firstTimes_.size() >= kRateSamples) {
      // Minimum and maximum rather than first and last, so the times need not be in order. 31
      // times span 30 intervals: 0.5 s between the extremes gives 60 fps. If all are equal, the
      // rate stays unknown.
      const auto [lo, hi] = std::minmax_element(firstTimes_.begin(), firstTimes_.end());
      if (*hi > *lo) format_->framesPerSecond = (firstTimes_.size() - 1) * kNsPerSecond / double(*hi - *lo);
      logFormat();
      firstTimes_.clear();
    }
  }
}

void FeedExaminer::otherVideo(const rtmp::MediaPacket& p) {
  if (otherCodecWarned_) return;
  otherCodecWarned_ = true;
  log_("Unsupported video codec " + rtmp::videoCodecName(p) + ": only H.264 is forwarded");
}

void FeedExaminer::end() {
  if (format_ && !formatLogged_ && firstTimes_.size() >= 2) {
    const auto [lo, hi] = std::minmax_element(firstTimes_.begin(), firstTimes_.end());
    if (*hi > *lo) format_->framesPerSecond = (firstTimes_.size() - 1) * kNsPerSecond / double(*hi - *lo);
  }
  // Outside the condition, so a format with fewer than two frame times is still logged, with its
  // rate unknown.
  logFormat();
}

}  // namespace ingest
