#include "rtp/send_history.h"

namespace rtp {

SendHistory::SendHistory(SendHistoryLimits limits) : limits_(limits) {}

void SendHistory::clear() {
  entries_.clear();
  bytes_ = 0;
}

void SendHistory::popOldest() {
  bytes_ -= entries_.front().size;
  entries_.pop_front();
}

void SendHistory::evictOlderThan(base::TimePoint cutoff) {
  while (!entries_.empty() && entries_.front().sentAt < cutoff) popOldest();
}

void SendHistory::record(const Packet& packet, base::TimePoint now) {
  const std::size_t size = packet.marshalSize();
  if (!entries_.empty() &&
      packet.sequenceNumber != static_cast<std::uint16_t>(entries_.back().packet.sequenceNumber + 1)) {
    clear();
  }
  if (size > limits_.maxBytes || limits_.maxPackets == 0) {
    clear();  // the run is broken: an answer from before it would skip this packet
    return;
  }
  evictOlderThan(now - limits_.maxAge);
  while (!entries_.empty() && (entries_.size() >= limits_.maxPackets || bytes_ + size > limits_.maxBytes)) popOldest();
  // A view into a large buffer would keep all of it for as long as the packet stays.
  Packet kept = packet;
  kept.payload = packet.payload.compacted();
  entries_.push_back(Entry{std::move(kept), size, now});
  bytes_ += size;
}

const Packet* SendHistory::find(std::uint16_t sequenceNumber, base::TimePoint now) const {
  if (entries_.empty()) return nullptr;
  const auto offset = static_cast<std::uint16_t>(sequenceNumber - entries_.front().packet.sequenceNumber);
  if (offset >= entries_.size()) return nullptr;
  const Entry& entry = entries_[offset];
  if (entry.sentAt < now - limits_.maxAge) return nullptr;
  return &entry.packet;
}

}  // namespace rtp
