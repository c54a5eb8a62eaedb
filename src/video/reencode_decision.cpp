/*
 * Routes units through a one-way state machine: forwarding may turn into re-encoding, and too
 * large a picture turns either into forwarding for good. That last state is tested first, so it
 * overrides mode and codec.
 */
#include "video/reencode_decision.h"

namespace video {

RouteStep ReencodeDecision::next(bool keyFrame, std::int64_t compositionOffsetNs, PictureSize picture) {
  if (tooLarge_) return {Route::PassThrough, SwitchReason::None};
  const bool fits = fitsReencoding(picture, maxPixels_);
  if (reencoding_) {
    // Between key frames an oversized picture stays with the re-encoder.
    if (!keyFrame || fits) return {Route::Reencode, SwitchReason::None};
    reencoding_ = false;
    tooLarge_ = true;
    return {Route::PassThrough, SwitchReason::PictureGrewTooLarge};
  }
  // Where re-encoding would start.
  auto start = [&](SwitchReason reason) -> RouteStep {
    if (!fits) {
      tooLarge_ = true;
      return {Route::PassThrough, SwitchReason::PictureTooLarge};
    }
    reencoding_ = true;
    return {Route::Reencode, reason};
  };
  if (forwarding_ == Forwarding::Impossible) {
    if (mode_ == ReencodeMode::Never) return {Route::PassThrough, SwitchReason::None};
    return start(SwitchReason::CodecNotOffered);
  }
  switch (mode_) {
    case ReencodeMode::Never:
      return {Route::PassThrough, SwitchReason::None};
    case ReencodeMode::Always:
      return start(SwitchReason::Always);
    case ReencodeMode::Auto:
      break;
  }
  // Must be read before keyFrameSeen_ is set, or no key frame would count as first.
  const bool firstKeyFrame = keyFrame && !keyFrameSeen_;
  if (keyFrame) keyFrameSeen_ = true;
  // Latched before the test below, so a key frame's own offset switches at once, another unit's at
  // the next key frame.
  if (compositionOffsetNs != 0) bFramesSeen_ = true;
  if (keyFrame && bFramesSeen_) return start(firstKeyFrame ? SwitchReason::BFramesAtStart : SwitchReason::BFramesMidSession);
  return {Route::PassThrough, SwitchReason::None};
}

}  // namespace video
