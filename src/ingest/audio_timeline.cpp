#include "ingest/audio_timeline.h"

#include <algorithm>
#include <chrono>

namespace ingest {

namespace {

// As the transcoder's and the unit positions': a step of a second or more
// is a new stream time, not a gap or the tracks' interleaving.
constexpr std::int64_t kJumpNs = 1'000'000'000;

// Sound without a picture for this long: the picture has stopped, or comes
// too seldom to keep to. Well short of a jump, so that sound going on alone
// is on its own before it is a second past the last picture.
constexpr std::int64_t kPictureGoneNs = kJumpNs / 2;

// How far the sound may run ahead of real time, and how far behind it may
// have fallen and still catch up at once (as long as a publisher may send
// nothing before it is dropped).
constexpr std::int64_t kAheadNs = 5'000'000'000;
constexpr std::int64_t kBehindNs = 10'000'000'000;

bool apart(std::int64_t a, std::int64_t b) { return a - b >= kJumpNs || b - a >= kJumpNs; }

}  // namespace

void AudioTimeline::video(std::int64_t timeNs) {
  video_ = timeNs;
  soundSincePictureNs_ = 0;
}

std::optional<std::int64_t> AudioTimeline::place(std::int64_t timeNs, base::TimePoint now) {
  const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - wall_).count();
  creditNs_ = last_ ? std::min(creditNs_ + std::max<std::int64_t>(elapsed, 0), kAheadNs + kBehindNs) : kAheadNs;
  wall_ = now;

  const bool picture = video_ && soundSincePictureNs_ < kPictureGoneNs;
  const std::int64_t pictureNs = video_.value_or(0);
  std::int64_t at = timeNs + offsetNs_;
  const bool jumped = last_ && apart(at, *last_);
  if (!last_ || jumped || (picture && apart(at, pictureNs))) {
    if (!picture || !apart(timeNs, pictureNs))
      offsetNs_ = 0;  // the feed's own time
    else if (jumped && !apart(*last_ + stepNs_, pictureNs))
      offsetNs_ = *last_ + stepNs_ - timeNs;  // carried on
    else
      offsetNs_ = pictureNs - timeNs;  // at the picture
    at = timeNs + offsetNs_;
  }
  // How far this moves the sound on; a new timeline moves it nowhere.
  const std::int64_t step = last_ && at > *last_ && !apart(at, *last_) ? at - *last_ : 0;
  if (step > creditNs_) {
    offsetNs_ -= step;
    return std::nullopt;
  }
  creditNs_ -= step;
  if (step > 0) {
    stepNs_ = step;
    soundSincePictureNs_ = std::min(soundSincePictureNs_ + step, kPictureGoneNs);
  }
  last_ = at;
  return at;
}

}  // namespace ingest
