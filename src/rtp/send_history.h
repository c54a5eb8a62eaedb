#pragma once
// The packets a stream sent lately, kept so that a receiver's NACK can be
// answered (RFC 4585, RFC 4588). Bounded by age, bytes and count; the oldest
// go first. Lookups are by sequence number, which wraps at 2^16: the history
// holds one run of consecutive numbers, far fewer than 2^15 of them, so a
// number names one packet at most.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/cancel.h"
#include "rtp/rtp_packet.h"

namespace rtp {

struct SendHistoryLimits {
  // About one round of NACK, retransmission and decode at a viewer; older
  // packets belong to frames a viewer has given up on.
  std::chrono::nanoseconds maxAge = std::chrono::seconds(1);
  // 1 s of 1080p60 at 8 Mbit/s is about 1 MB and 850 packets.
  std::size_t maxBytes = 4 * 1024 * 1024;
  std::size_t maxPackets = 4096;  // must stay below 2^15
};

class SendHistory {
 public:
  explicit SendHistory(SendHistoryLimits limits = {});

  // Keeps `packet`, sent at `now`. A packet whose sequence number does not
  // follow the newest one held starts a new run: what was held is dropped.
  // A packet larger than the byte bound is not kept.
  void record(const Packet& packet, base::TimePoint now);

  // The packet sent with `sequenceNumber`, if it is held and not older than
  // the age bound at `now`; null otherwise. Valid until the next record().
  const Packet* find(std::uint16_t sequenceNumber, base::TimePoint now) const;

  std::size_t packets() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  void clear();

 private:
  struct Entry {
    Packet packet;
    std::size_t size;
    base::TimePoint sentAt;
  };
  void evictOlderThan(base::TimePoint cutoff);
  void popOldest();

  const SendHistoryLimits limits_;
  std::deque<Entry> entries_;  // consecutive sequence numbers, oldest first
  std::size_t bytes_ = 0;
};

}  // namespace rtp
