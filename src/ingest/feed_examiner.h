#pragma once
// What a publisher sends, told once per session: the picture format at the
// first decoder configuration, and each thing about the feed that keeps the
// meeting from showing it well. One line each, never per packet.
//
// The session feeds it every video packet it reads, before anything else is
// done with the packet:
//   decoderConfig(sps)     kind 4, with the SPS the configuration carried
//   accessUnit(p, units)   kind 1, with its NAL units as read (no parameter
//                          sets added)
//   otherVideo(p)          kind rtmp::kOtherVideo, and HEVC or AV1 that is
//                          not re-encoded (--video-reencode never)
//   videoFormat(format)    HEVC or AV1: the format its record gives
//   codedFrame(p)          HEVC or AV1: each coded frame
//   end()                  when the session ends
// and can ask what it has seen (format(), bFramesSeen()).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "rtmp/media_packet.h"

namespace ingest {

// Longest key-frame interval that does not earn a warning: a viewer who
// joins late waits up to this long for a picture.
inline constexpr std::int64_t kMaxKeyFrameIntervalNs = 4'000'000'000;

struct FeedFormat {
  std::string codec = "H.264";  // "HEVC", "AV1"
  std::string profile;  // "High", "Constrained Baseline", "Main 10", ...
  std::string level;    // "4.2", "1b"
  std::uint32_t width = 0;  // 0: not known
  std::uint32_t height = 0;
  std::optional<double> framesPerSecond;  // from the VUI timing or the first timestamps
};

// "H.264 High 4.2, 1920x1080, 60 fps", "HEVC Main 10 4.1, 1920x1080, 30 fps".
std::string describe(const FeedFormat& format);

class FeedExaminer {
 public:
  using LogLine = std::function<void(const std::string&)>;
  struct Options {
    // Off when the session re-encodes such feeds anyway (and says so).
    bool warnBFrames = true;
  };
  // By default the lines go to the application log.
  explicit FeedExaminer(LogLine log = {}) : FeedExaminer(Options{}, std::move(log)) {}
  explicit FeedExaminer(Options options, LogLine log = {});

  void decoderConfig(const base::SharedBytes& sps);
  void accessUnit(const rtmp::MediaPacket& p, const std::vector<base::SharedBytes>& units);
  void otherVideo(const rtmp::MediaPacket& p);
  // The first one counts, as with decoderConfig; the frame rate, if not
  // given, is measured from the coded frames.
  void videoFormat(FeedFormat format);
  void codedFrame(const rtmp::MediaPacket& p);
  // Logs the format line still waiting for a frame rate, if any.
  void end();

  // Known once the first decoder configuration had a readable SPS.
  const std::optional<FeedFormat>& format() const { return format_; }
  // Whether an access unit with a non-zero composition offset arrived.
  bool bFramesSeen() const { return bFramesSeen_; }

 private:
  void logFormat();
  // What every codec's frames are watched for: key-frame intervals, and the
  // frame rate while it is measured.
  void frameTimes(const rtmp::MediaPacket& p);

  Options options_;
  LogLine log_;
  std::optional<FeedFormat> format_;
  bool configSeen_ = false;
  bool formatLogged_ = false;
  std::vector<std::int64_t> firstTimes_;  // access-unit times while the frame rate is measured
  std::optional<std::int64_t> lastKeyNs_;
  std::optional<std::int64_t> firstUnitNs_;
  bool bFramesSeen_ = false;
  bool keyIntervalWarned_ = false;
  bool keyBeforeConfigWarned_ = false;
  bool otherCodecWarned_ = false;
};

}  // namespace ingest
