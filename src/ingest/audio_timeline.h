#pragma once
// Where a publisher's sound goes on the session's clock, which is the
// picture's: the jitter buffer paces both tracks by one rule on one clock
// (release_rule.h), so sound stamped far from the picture would look to it
// like the stream's time jumping, and every unit of the other track like a
// jump back: held units are let go at once, or dropped over the held span's
// bound. Most feeds need nothing: their audio is placed at its own time.
//
// The sound is kept within a second of the picture while the picture keeps
// coming. A jump of a second or more in the audio's own time, or sound that
// is that far from the picture, starts a new audio timeline, as the
// transcoder does for its clock (aac_to_opus.h). It goes where the feed's
// timestamps put it when they agree with the picture's (a publisher whose
// audio and video jumped together, or audio back on the picture's clock);
// else the sound carries on where it was, one frame on, when that is beside
// the picture (only the audio's clock jumped); else it starts at the
// picture (only the picture's jumped, or the audio's runs apart from it).
// Without a picture, or after half a second of sound without one (the
// picture has stopped, or comes seldom), the audio's own times are all
// there is, and a jump is passed on as it is, as video alone is.
//
// The sound is also paced against the wall clock: a feed stamped faster
// than real time (frames 990 ms apart, 200 a second) would otherwise have
// the meeting sent all of it. It may run up to 5 s ahead of real time (an
// encoder's muxer or a relay may send its start in a burst) and catch up
// at once on up to 10 s it fell behind (a stalled connection); a frame
// beyond that is dropped, and the sound does not move on for it, so what
// follows is placed where the dropped frame would have been.

#include <cstdint>
#include <optional>

#include "base/cancel.h"

namespace ingest {

class AudioTimeline {
 public:
  // The time of an access unit as the feed has it (decode order, before
  // any re-encoding), in nanoseconds as the audio's.
  void video(std::int64_t timeNs);

  // Where the audio packet stamped `timeNs`, arriving at `now`, goes;
  // nothing when it runs too far ahead of real time.
  std::optional<std::int64_t> place(std::int64_t timeNs, base::TimePoint now);

 private:
  std::optional<std::int64_t> video_;
  std::int64_t soundSincePictureNs_ = 0;  // up to half a second
  std::optional<std::int64_t> last_;  // where the last audio packet went
  // From the one before it, when that was no jump; a usual frame until then.
  std::int64_t stepNs_ = 20'000'000;
  std::int64_t offsetNs_ = 0;         // from the feed's audio times to the session's
  // How much further the sound may move on now than the wall clock has.
  std::int64_t creditNs_ = 0;
  base::TimePoint wall_;  // of the last audio packet
};

}  // namespace ingest
