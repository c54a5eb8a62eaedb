/*
 * Settles the route of each access unit in order: an earlier switch is final, then the fixed modes
 * answer, and only Auto looks at key frames and offsets.
 */
#include "video/reencode_decision.h"

namespace video {

RouteStep ReencodeDecision::next(bool keyFrame, std::int64_t compositionOffsetNs) {
  if (reencoding_) return {Route::Reencode, SwitchReason::None};
  switch (mode_) {
    case ReencodeMode::Never:
      return {Route::PassThrough, SwitchReason::None};
    case ReencodeMode::Always:
      reencoding_ = true;
      return {Route::Reencode, SwitchReason::Always};
    case ReencodeMode::Auto:
      break;
  }
  const bool firstKeyFrame = keyFrame && !keyFrameSeen_;
  if (keyFrame) keyFrameSeen_ = true;
  // Recorded before the test below, so a key frame that itself carries an offset switches at once,
  // not one key frame later.
  if (compositionOffsetNs != 0) bFramesSeen_ = true;
  if (keyFrame && bFramesSeen_) {
    reencoding_ = true;
    return {Route::Reencode, firstKeyFrame ? SwitchReason::BFramesAtStart : SwitchReason::BFramesMidSession};
  }
  return {Route::PassThrough, SwitchReason::None};
}

}  // namespace video
