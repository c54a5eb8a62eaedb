#pragma once
// Which way each access unit of one publisher session takes: forwarded as it
// came, or through the re-encoder. One per session.
//
// auto: a non-zero composition offset means the feed reorders frames
// (B-frames). With B-frames the first key frame already has one, so the
// decision is made there; a feed that starts reordering later switches at
// its next key frame (a decoder can only start at one). Once re-encoding,
// the session stays so: a feed that has shown B-frames may show them again,
// and switching back and forth would cost a key frame each time.
//
// Pictures larger than the limit are not re-encoded: where re-encoding would
// start, the feed is forwarded instead, and a key frame that brings larger
// pictures while re-encoding ends it (decoding and forwarding can start
// there). Either way the session forwards from then on.
//
// A feed the meeting is not offered (HEVC, AV1) cannot be forwarded: under
// auto and always it is re-encoded from its first unit, under never it is
// not (the session refuses it); when its pictures are or grow too large,
// pass-through means the session shows nothing of it from then on.

#include <cstdint>

#include "video/picture_limit.h"
#include "video/reencode_mode.h"

namespace video {

enum class Route { PassThrough, Reencode };

enum class SwitchReason {
  None,
  BFramesAtStart,     // composition offset on the first key frame
  BFramesMidSession,  // first seen later; re-encoding from the next key frame
  Always,
  // To forwarding:
  PictureTooLarge,      // where re-encoding would start
  PictureGrewTooLarge,  // at a key frame while re-encoding
  // A codec the meeting is not offered, at its first unit.
  CodecNotOffered,
};

// Whether the feed can go to the meeting as it came.
enum class Forwarding { Possible, Impossible };

struct RouteStep {
  Route route = Route::PassThrough;
  // Set on the access unit that starts the re-encoding, or where the picture
  // size keeps or takes the session from it; once each per session.
  SwitchReason switched = SwitchReason::None;
};

class ReencodeDecision {
 public:
  explicit ReencodeDecision(ReencodeMode mode, std::int64_t maxPixels = kMaxReencodePixels,
                            Forwarding forwarding = Forwarding::Possible)
      : mode_(mode), maxPixels_(maxPixels), forwarding_(forwarding) {}

  // `picture`: the size the latest SPS gives.
  RouteStep next(bool keyFrame, std::int64_t compositionOffsetNs, PictureSize picture = {});

  bool reencoding() const { return reencoding_; }
  // B-frames seen while the access units were still forwarded as they came.
  bool bFramesSeen() const { return bFramesSeen_; }

 private:
  const ReencodeMode mode_;
  const std::int64_t maxPixels_;
  const Forwarding forwarding_;
  bool reencoding_ = false;
  bool tooLarge_ = false;  // forwarded for good
  bool bFramesSeen_ = false;
  bool keyFrameSeen_ = false;
};

}  // namespace video
