#pragma once
// The jitter buffer's release rule, apart from the task that runs it (its
// thread, queue and ticker). Packets are held in arrival order; on a tick the
// oldest held packet is released while the newest held one is at least the
// delay later on the media clock. The packets of one unit (an access unit)
// share a clock position, so a unit leaves whole, and the newest held packet
// never leaves while it is the newest.
//
// The media clock counts 90 kHz ticks modulo 2^32: a video packet's position
// is its RTP timestamp. Packets of other tracks can be held by the same rule
// with positions on the same clock (their media time in 90 kHz ticks from the
// video stream's initial timestamp), so one rule paces all tracks of a
// publisher alike; each is released into its own track's batch.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "rtp/rtp_packet.h"

namespace ingest {

inline constexpr std::uint32_t kMediaClockRate = 90000;
// Bounds on what is held, so a publisher whose timestamps stand still cannot
// exhaust memory. The time bound grows with a delay that needs more.
inline constexpr std::size_t kMaxHeldPackets = 20'000;
// Bytes (headers and payloads) held: packets may be large while their count
// and span stay small.
inline constexpr std::size_t kMaxHeldBytes = 64 * 1024 * 1024;
inline constexpr std::int64_t kMaxHeldSpanNs = 10'000'000'000;
inline constexpr std::int64_t kHeldSpanMarginNs = 1'000'000'000;

class ReleaseRule {
 public:
  // `delay` in nanoseconds; 0 or less releases all held packets but the
  // newest on every tick.
  explicit ReleaseRule(std::int64_t delay);

  // Holds `packet` at `clock` (its position on the media clock) for `track`.
  // Beyond the bounds the oldest held packets are dropped, with one warning
  // for the rule's life.
  void add(rtp::Packet packet, std::uint32_t clock, std::size_t track = 0);

  // Whether release() would release anything now.
  bool releasable() const;

  // The rule, once per tick: moves every packet due now, oldest first, to the
  // end of batches[its track]. A track beyond the batches given must not
  // have been added.
  void release(std::span<std::vector<rtp::Packet>> batches);

  std::size_t held() const { return held_.size(); }
  std::size_t heldBytes() const { return heldBytes_; }
  // Packets dropped over the bounds so far.
  std::uint64_t droppedOverBound() const { return droppedOverBound_; }
  // Whole milliseconds of media clock from the oldest to the newest held
  // packet; 0 with fewer than two, or when the newest is older.
  std::int64_t heldSpanMs() const;

 private:
  struct Held {
    rtp::Packet packet;
    std::uint32_t clock;
    std::size_t track;
  };

  bool overBound() const;

  const std::int64_t delay_;
  const std::int64_t maxSpan_;
  void popOldest();

  std::deque<Held> held_;
  std::size_t heldBytes_ = 0;  // marshalled size of what held_ holds
  bool warned_ = false;
  std::uint64_t droppedOverBound_ = 0;
};

}  // namespace ingest
