#pragma once
// Where the units of two tracks stand on the jitter buffer's media clock.
//
// The release rule measures from the oldest held unit to the newest arrived
// one; a unit that arrives with a position before the oldest held looks to
// it like the stream's time jumping back, and everything held is let go at
// once. Audio and video of one publisher arrive a little out of step (the
// encoder interleaves them loosely, and re-encoded audio comes out up to a
// packet behind its frame), so with both tracks a unit slightly behind the
// newest position is placed no further back than half the delay (and not
// before the first unit): it leaves with the units around it instead of
// flushing them. A step back of a second or more is still a jump back, and
// is passed on as it is; the session keeps the sound beside the picture
// (audio_timeline.h), so such a step is the whole stream's time jumping,
// not one track's clock alone. Video alone is never placed: its positions
// are its timestamps, as they always were.

#include <cstdint>
#include <optional>

namespace ingest {

class UnitPositions {
 public:
  // `delay` in nanoseconds, as the jitter buffer's.
  explicit UnitPositions(std::int64_t delay);

  // The position to hold a unit at whose own is `clock` (90 kHz ticks).
  std::uint32_t place(std::uint32_t clock);

 private:
  const std::int32_t maxLag_;  // ticks
  std::optional<std::uint32_t> newest_;
  std::uint32_t first_ = 0;  // of this stream time
};

}  // namespace ingest
